// The realtime gateway: an Engine.IO 4 / Socket.IO 5 server on the service's
// HTTP port. Clients long-poll under "/socket.io/" and upgrade to WebSocket;
// the namespace "/realtime" carries the events. In conformance mode the
// namespaces "/" and "/custom" behave like the protocol's reference test
// server. Everything runs on the io_context's single thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gateway/engine_session.hpp"
#include "gateway/realtime.hpp"
#include "http/http_types.hpp"

namespace ostrel::gateway {

struct GatewayOptions {
  // The server pings every ping_interval; a client that does not answer
  // within ping_timeout is dropped.
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  // Largest accepted packet or polling body, in bytes; larger ones close the session.
  std::size_t max_payload = 1'000'000;
  // auth:expiring goes out this long before the connection's token expires.
  std::chrono::milliseconds auth_expiring_lead{60000};
  // A WebSocket upgrade that does not finish within this time is dropped.
  std::chrono::milliseconds upgrade_timeout{10000};
  // A session that has not joined a namespace within this time is closed.
  std::chrono::milliseconds connect_timeout{45000};
  // A user whose last connection closed stays online this long, so a quick
  // reconnect (a reload, a network change) is not told to everybody as
  // offline and online again.
  std::chrono::milliseconds presence_grace{5000};

  // Sessions that have joined no namespace yet cost the service without
  // anybody being known: their number is capped (later handshakes are
  // answered 503 until some join or end), and so is what may wait for each.
  std::size_t max_anonymous_sessions = 4096;
  // ... and per client address, so one address cannot take them all.
  std::size_t max_anonymous_per_address = 256;
  std::size_t anonymous_buffer_limit = 16 * 1024;
  // What may wait for a session in a namespace before it is dropped as too
  // slow (it reconnects and catches up through the history). Some hundreds
  // of events at the largest sizes, thousands of ordinary ones: more than any
  // burst a reading client falls behind by, while a thousand stalled
  // clients still cannot hold more than a gigabyte.
  std::size_t member_buffer_limit = 1024 * 1024;

  // Conformance mode: "/" and "/custom" answer like the protocol's reference
  // test server, and every origin may call.
  bool reference_namespaces = false;
  bool any_origin = false;

  // Channels every signed-in user may subscribe to without the delegate's
  // consent: fixtures of tests and benchmarks on a development service only.
  std::vector<std::string> test_channels;

  // These defaults with overrides from the environment, for tests and
  // benchmarks: OSTREL_GATEWAY_PING_INTERVAL_MS, OSTREL_GATEWAY_PING_TIMEOUT_MS,
  // OSTREL_GATEWAY_MAX_PAYLOAD, OSTREL_GATEWAY_AUTH_EXPIRING_LEAD_MS,
  // OSTREL_GATEWAY_MAX_ANONYMOUS, OSTREL_GATEWAY_SEND_BUFFER_LIMIT (bytes); and
  // OSTREL_GATEWAY_TEST_CHANNELS (comma-separated identifiers), honoured only together with
  // OSTREL_DEV=1.
  static GatewayOptions from_environment();
  // The settings of the protocol's reference test server; only the heartbeat
  // may be lengthened, by OSTREL_GATEWAY_PING_INTERVAL_MS and
  // OSTREL_GATEWAY_PING_TIMEOUT_MS.
  static GatewayOptions reference();

  // The Engine.IO layer's share of these settings.
  EngineOptions engine() const;
};

class Gateway final : public http::Endpoint, public Realtime {
 public:
  Gateway(boost::asio::io_context& io, GatewayDelegate& delegate, GatewayOptions options = {});
  ~Gateway() override;
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // http::Endpoint: polling requests and WebSocket upgrades under "/socket.io/".
  void handle(http::Request&& request, const http::RequestContext& context,
              http::Respond respond) override;
  void upgrade(http::beast::tcp_stream&& stream, http::Request&& request,
               const http::RequestContext& context) override;

  // Realtime.
  void emit_to_user(const std::string& user_id, std::string_view event,
                    const nlohmann::json& payload) override;
  void emit_to_channel(const std::string& channel_id, std::string_view event,
                       const nlohmann::json& payload,
                       const std::optional<std::string>& except_user = std::nullopt) override;
  void emit_to_users(const std::vector<std::string>& user_ids, std::string_view event,
                     const nlohmann::json& payload) override;
  bool is_online(const std::string& user_id) const override;
  bool is_watching(const std::string& user_id, const std::string& channel_id) const override;
  void disconnect_user(const std::string& user_id) override;
  void disconnect_session(const std::string& session_id) override;
  void unsubscribe_user(const std::string& user_id,
                        const std::vector<std::string>& channel_ids) override;
  void unsubscribe_all(const std::vector<std::string>& channel_ids) override;

  // Closes every session and cancels every timer (graceful shutdown): pending
  // long-polls are answered, WebSockets closed. Later requests are refused.
  void shutdown();

  // Open Engine.IO sessions (for logs and tests).
  std::size_t session_count() const;
  // Open sessions that have joined no namespace.
  std::size_t anonymous_count() const;
  // Sessions dropped because their client did not read what it was sent.
  std::size_t slow_consumers_dropped() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::gateway
