// One Engine.IO session: its transport (long-polling, WebSocket, or polling
// being upgraded), the packets waiting for the next poll, and the heartbeat.
// It hands each message to its listener and reports its end once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/engine_packet.hpp"
#include "gateway/websocket_frame.hpp"
#include "gateway/websocket_transport.hpp"
#include "http/http_types.hpp"

namespace ostrel::gateway {

struct EngineOptions {
  // The server pings every ping_interval; a client that does not answer
  // within ping_timeout is dropped.
  std::chrono::milliseconds ping_interval{25000};
  std::chrono::milliseconds ping_timeout{20000};
  // Largest accepted message or polling body, in bytes; larger ones close the session.
  std::size_t max_payload = 1'000'000;
  // A WebSocket upgrade that does not finish within this time is dropped.
  std::chrono::milliseconds upgrade_timeout{10000};
  // Bytes a session may have waiting for a slow client before it is dropped;
  // the session's owner may change it per session.
  std::size_t buffer_limit = 16'000'000;
  // Packets of one polling body handled per turn of the event loop: a long
  // body is worked through in slices so that other clients are served between them.
  std::size_t packets_per_turn = 32;
  // Every answer allows any origin (the protocol's reference test server does).
  bool any_origin = false;
};

// An HTTP answer of the Engine.IO endpoints.
http::Response engine_response(const EngineOptions& options, http::bhttp::status status,
                               unsigned version, bool keep_alive, std::string body,
                               const char* content_type);

class EngineSession;

class EngineListener {
 public:
  virtual ~EngineListener() = default;
  // A message packet: text, or binary bytes.
  virtual void on_engine_message(EngineSession& session, std::string_view data, bool binary) = 0;
  // The session ended; it is not used by the listener afterwards.
  virtual void on_engine_close(EngineSession& session, std::string_view reason) = 0;
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  enum class Transport { polling, websocket };

  EngineSession(boost::asio::io_context& io, EngineListener& listener, const EngineOptions& options,
                std::string sid);

  const std::string& sid() const { return sid_; }
  Transport transport() const { return transport_; }
  bool is_closed() const { return closed_; }

  // The open packet of the handshake; upgrades are offered on polling only.
  std::string open_packet() const;
  // Starts the heartbeat on a session opened by a polling handshake.
  void start_polling();
  // Starts a session opened directly on a WebSocket: sends the open packet.
  void start_websocket(std::shared_ptr<WebSocketTransport> ws);

  // A polling GET: answered at once with waiting packets, or held until some arrive.
  void poll(const http::Request& request, http::Respond respond);
  // A polling POST carrying packets.
  void receive_post(const http::Request& request, http::Respond respond);
  // A WebSocket opened with this session's id: the probe of an upgrade.
  void begin_upgrade(std::shared_ptr<WebSocketTransport> ws);

  // Sends a message packet: text, or binary bytes.
  void send_message(std::string_view data, bool binary = false);
  // Sends a packet encoded once for many sessions: a WebSocket queues the
  // shared frame itself, long-polling copies the packet into its next answer.
  void send_encoded(const std::shared_ptr<const EncodedPacket>& packet);

  // The most bytes that may wait for the client; beyond it the session ends
  // as too slow, with the reason kTooSlow.
  void set_buffer_limit(std::size_t bytes);
  static constexpr std::string_view kTooSlow = "send buffer full";

  // Ends the session from the server's side: a held poll gets the close
  // packet, a WebSocket is closed after what is queued. The listener hears of it.
  void close(std::string_view reason);

 private:
  // A packet waiting for the next poll: an encoded text packet, or the bytes
  // of a binary message (encoded when the poll is answered).
  struct Waiting {
    std::string data;
    bool binary = false;
  };
  // A polling POST whose packets are being handled, slice by slice.
  struct PendingPost {
    std::vector<EnginePacket> packets;
    std::size_t next = 0;
    http::Respond respond;
    unsigned version = 11;
    bool keep_alive = true;
  };

  // The handlers of the session's active WebSocket.
  WebSocketTransport::Handlers transport_handlers();
  void handle_post_slice();
  void answer_post();
  void handle_packet(const EnginePacket& packet);
  void handle_probe_packet(std::string_view text);
  void enqueue(Waiting packet);
  void schedule_flush();
  void flush_poll();
  void answer_held_poll(std::string body);
  void schedule_ping();
  void on_heartbeat_timer();
  void finish_upgrade();
  void cancel_upgrade();
  void send_noop_during_upgrade();
  bool over_buffer_limit() const;
  // Ends the session of a client that does not read what it is sent: its
  // WebSocket is cut at once rather than given time to drain.
  void drop_slow_consumer();
  // Ends the session when its client missed the heartbeat; true if it did.
  bool heartbeat_missed();
  // Ends the session; a client that asked for it gets a noop on its held
  // poll instead of the close packet.
  void end(std::string_view reason, bool asked_by_client);
  void respond_now(const http::Request& request, http::Respond& respond, http::bhttp::status status,
                   std::string body, const char* content_type) const;

  boost::asio::io_context& io_;
  EngineListener& listener_;
  const EngineOptions options_;
  std::string sid_;
  Transport transport_ = Transport::polling;
  bool closed_ = false;
  std::size_t buffer_limit_;

  // Polling.
  std::vector<Waiting> outbox_;
  std::size_t outbox_bytes_ = 0;
  http::Respond held_poll_;
  unsigned held_poll_version_ = 11;
  bool held_poll_keep_alive_ = true;
  bool flush_scheduled_ = false;
  std::optional<PendingPost> post_;

  // WebSocket: the active one, and the one being probed during an upgrade.
  std::shared_ptr<WebSocketTransport> ws_;
  std::shared_ptr<WebSocketTransport> probe_;
  bool probed_ = false;
  boost::asio::steady_timer upgrade_timer_;
  boost::asio::steady_timer noop_timer_;

  // Heartbeat: a ping every ping_interval; no pong within ping_timeout closes.
  boost::asio::steady_timer heartbeat_timer_;
  bool awaiting_pong_ = false;
  // When the next pong is due at the latest. A request arriving after it
  // finds the session ended even if a busy event loop has not yet run the
  // heartbeat timer.
  std::chrono::steady_clock::time_point pong_deadline_;
};

}  // namespace ostrel::gateway
