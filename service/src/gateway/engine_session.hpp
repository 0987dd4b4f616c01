// One Engine.IO session: its transport (long-polling, WebSocket, or polling
// being upgraded), the packets waiting for the next poll, and the heartbeat.
// It hands each text message to its listener and reports its end once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/engine_packet.hpp"
#include "gateway/gateway.hpp"
#include "gateway/websocket_transport.hpp"
#include "http/http_types.hpp"

namespace ostrel::gateway {

class EngineSession;

class EngineListener {
 public:
  virtual ~EngineListener() = default;
  virtual void on_engine_message(EngineSession& session, std::string_view text) = 0;
  // The session ended; it is not used by the listener afterwards.
  virtual void on_engine_close(EngineSession& session, std::string_view reason) = 0;
};

class EngineSession : public std::enable_shared_from_this<EngineSession> {
 public:
  enum class Transport { polling, websocket };

  EngineSession(boost::asio::io_context& io, EngineListener& listener,
                const GatewayOptions& options, std::string sid);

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

  // Sends an Engine.IO message packet with this text.
  void send_message(std::string_view text);
  // Sends an already encoded packet ("4..."), shared between many sessions.
  void send_encoded(const std::shared_ptr<const std::string>& packet);

  // Ends the session: a held poll gets the close packet, a WebSocket is
  // closed after what is queued. The listener hears of it.
  void close(std::string_view reason);

 private:
  // The handlers of the session's active WebSocket.
  WebSocketTransport::Handlers transport_handlers();
  void handle_packet(const EnginePacket& packet);
  void handle_probe_packet(std::string_view text);
  void enqueue(std::string packet);
  void schedule_flush();
  void flush_poll();
  void answer_held_poll(std::string body);
  void schedule_ping();
  void on_heartbeat_timer();
  void finish_upgrade();
  void cancel_upgrade();
  void send_noop_during_upgrade();
  bool over_buffer_limit() const;
  http::Response make_response(const http::Request& request, http::bhttp::status status,
                               std::string body, const char* content_type) const;

  boost::asio::io_context& io_;
  EngineListener& listener_;
  const GatewayOptions options_;
  std::string sid_;
  Transport transport_ = Transport::polling;
  bool closed_ = false;

  // Polling.
  std::vector<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  http::Respond held_poll_;
  unsigned held_poll_version_ = 11;
  bool held_poll_keep_alive_ = true;
  bool flush_scheduled_ = false;

  // WebSocket: the active one, and the one being probed during an upgrade.
  std::shared_ptr<WebSocketTransport> ws_;
  std::shared_ptr<WebSocketTransport> probe_;
  bool probed_ = false;
  boost::asio::steady_timer upgrade_timer_;
  boost::asio::steady_timer noop_timer_;

  // Heartbeat: a ping every ping_interval; no pong within ping_timeout closes.
  boost::asio::steady_timer heartbeat_timer_;
  bool awaiting_pong_ = false;
};

}  // namespace ostrel::gateway
