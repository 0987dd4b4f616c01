#include "gateway/engine_session.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace ostrel::gateway {

namespace asio = boost::asio;
namespace bhttp = http::bhttp;

namespace {

constexpr auto kUpgradeNoopInterval = std::chrono::milliseconds(100);
// A client that lets this many bytes pile up unread is dropped rather than
// letting it hold the service's memory.
constexpr std::size_t kMaxBufferedBytesFactor = 16;

std::string error_body(int code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

}  // namespace

EngineSession::EngineSession(asio::io_context& io, EngineListener& listener,
                             const GatewayOptions& options, std::string sid)
    : io_(io),
      listener_(listener),
      options_(options),
      sid_(std::move(sid)),
      upgrade_timer_(io),
      noop_timer_(io),
      heartbeat_timer_(io) {}

std::string EngineSession::open_packet() const {
  nlohmann::json open = {
      {"sid", sid_},
      {"upgrades", transport_ == Transport::polling ? nlohmann::json::array({"websocket"})
                                                    : nlohmann::json::array()},
      {"pingInterval", options_.ping_interval.count()},
      {"pingTimeout", options_.ping_timeout.count()},
      {"maxPayload", options_.max_payload},
  };
  return encode_engine_packet(EngineType::open, open.dump());
}

void EngineSession::start_polling() {
  transport_ = Transport::polling;
  schedule_ping();
}

void EngineSession::start_websocket(std::shared_ptr<WebSocketTransport> ws) {
  transport_ = Transport::websocket;
  ws_ = std::move(ws);
  ws_->set_handlers(transport_handlers());
  ws_->send(open_packet());
  ws_->start_reading();
  schedule_ping();
}

WebSocketTransport::Handlers EngineSession::transport_handlers() {
  std::weak_ptr<EngineSession> weak = shared_from_this();
  return {
      .on_text =
          [weak](std::string_view text) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            auto packet = decode_engine_packet(text);
            if (!packet) return self->close("parse error");
            self->handle_packet(*packet);
          },
      .on_binary = [] {},  // no binary payloads are used: ignored
      .on_closed =
          [weak](std::string_view) {
            if (auto self = weak.lock()) self->close("transport close");
          },
  };
}

http::Response EngineSession::make_response(const http::Request& request, bhttp::status status,
                                            std::string body, const char* content_type) const {
  http::Response response{status, request.version()};
  response.set(bhttp::field::content_type, content_type);
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

void EngineSession::poll(const http::Request& request, http::Respond respond) {
  if (closed_) {
    respond(make_response(request, bhttp::status::bad_request, error_body(1, "Session ID unknown"),
                          "application/json"));
    return;
  }
  if (held_poll_) {
    // Two GET polls at once: the protocol treats it as a client error.
    respond(make_response(request, bhttp::status::bad_request, error_body(3, "Bad request"),
                          "application/json"));
    close("transport error");
    return;
  }
  held_poll_ = std::move(respond);
  held_poll_version_ = request.version();
  held_poll_keep_alive_ = request.keep_alive();
  if (!outbox_.empty()) flush_poll();
}

void EngineSession::receive_post(const http::Request& request, http::Respond respond) {
  if (closed_) {
    respond(make_response(request, bhttp::status::bad_request, error_body(1, "Session ID unknown"),
                          "application/json"));
    return;
  }
  if (request.body().size() > options_.max_payload) {
    respond(make_response(request, bhttp::status::payload_too_large, "", "text/plain"));
    close("transport error");
    return;
  }
  auto packets = decode_engine_payload(request.body());
  if (!packets) {
    respond(make_response(request, bhttp::status::bad_request, error_body(3, "Bad request"),
                          "application/json"));
    close("parse error");
    return;
  }
  // Keep the session alive while its packets are handled: one may close it.
  auto self = shared_from_this();
  for (const auto& packet : *packets) {
    if (closed_) break;
    handle_packet(packet);
  }
  respond(make_response(request, bhttp::status::ok, "ok", "text/html"));
}

void EngineSession::handle_packet(const EnginePacket& packet) {
  switch (packet.type) {
    case EngineType::pong:
      if (awaiting_pong_) {
        awaiting_pong_ = false;
        schedule_ping();
      }
      break;
    case EngineType::message:
      if (!packet.binary) listener_.on_engine_message(*this, packet.data);
      break;  // binary messages are not used: ignored
    case EngineType::close:
      close("transport close");
      break;
    case EngineType::ping:
      close("invalid heartbeat direction");
      break;
    case EngineType::open:
    case EngineType::upgrade:
    case EngineType::noop:
      break;
  }
}

void EngineSession::begin_upgrade(std::shared_ptr<WebSocketTransport> ws) {
  if (closed_ || transport_ != Transport::polling || probe_) {
    ws->close();
    return;
  }
  probe_ = std::move(ws);
  probed_ = false;
  std::weak_ptr<EngineSession> weak = shared_from_this();
  probe_->set_handlers({
      .on_text =
          [weak](std::string_view text) {
            if (auto self = weak.lock(); self && !self->closed_) self->handle_probe_packet(text);
          },
      .on_binary =
          [weak] {
            if (auto self = weak.lock()) self->cancel_upgrade();
          },
      .on_closed =
          [weak](std::string_view) {
            if (auto self = weak.lock()) self->cancel_upgrade();
          },
  });
  probe_->start_reading();
  upgrade_timer_.expires_after(options_.upgrade_timeout);
  upgrade_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cancel_upgrade();
  });
}

void EngineSession::handle_probe_packet(std::string_view text) {
  const auto packet = decode_engine_packet(text);
  if (packet && packet->type == EngineType::ping && packet->data == "probe" && !probed_) {
    probed_ = true;
    probe_->send(encode_engine_packet(EngineType::pong, "probe"));
    // A held poll is answered with a noop so the client can pause polling.
    send_noop_during_upgrade();
  } else if (packet && packet->type == EngineType::upgrade && probed_) {
    finish_upgrade();
  } else {
    cancel_upgrade();
  }
}

void EngineSession::send_noop_during_upgrade() {
  if (held_poll_ && outbox_.empty()) enqueue(encode_engine_packet(EngineType::noop));
  noop_timer_.expires_after(kUpgradeNoopInterval);
  std::weak_ptr<EngineSession> weak = shared_from_this();
  noop_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_ && self->probe_) {
      self->send_noop_during_upgrade();
    }
  });
}

void EngineSession::finish_upgrade() {
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  ws_ = std::move(probe_);
  probe_.reset();
  transport_ = Transport::websocket;
  // The old transport's held poll ends with a noop; waiting packets move over.
  if (held_poll_) answer_held_poll(encode_engine_packet(EngineType::noop));
  ws_->set_handlers(transport_handlers());
  for (auto& packet : outbox_) ws_->send(std::move(packet));
  outbox_.clear();
  outbox_bytes_ = 0;
}

void EngineSession::cancel_upgrade() {
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  if (probe_) {
    probe_->close();
    probe_.reset();
  }
  probed_ = false;
}

void EngineSession::send_message(std::string_view text) {
  if (closed_) return;
  if (transport_ == Transport::websocket) {
    ws_->send(encode_engine_packet(EngineType::message, text));
    if (over_buffer_limit()) close("send buffer full");
    return;
  }
  enqueue(encode_engine_packet(EngineType::message, text));
}

void EngineSession::send_encoded(const std::shared_ptr<const std::string>& packet) {
  if (closed_) return;
  if (transport_ == Transport::websocket) {
    ws_->send(packet);
    if (over_buffer_limit()) close("send buffer full");
    return;
  }
  enqueue(*packet);
}

bool EngineSession::over_buffer_limit() const {
  const std::size_t limit = options_.max_payload * kMaxBufferedBytesFactor;
  if (transport_ == Transport::websocket) return ws_ && ws_->queued_bytes() > limit;
  return outbox_bytes_ > limit;
}

void EngineSession::enqueue(std::string packet) {
  if (transport_ == Transport::websocket) {
    ws_->send(std::move(packet));
    return;
  }
  outbox_bytes_ += packet.size();
  outbox_.push_back(std::move(packet));
  if (over_buffer_limit()) {
    close("send buffer full");
    return;
  }
  schedule_flush();
}

void EngineSession::schedule_flush() {
  // Packets produced by the same turn of the event loop go out in one answer.
  if (flush_scheduled_ || !held_poll_) return;
  flush_scheduled_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    if (!self->closed_ && self->transport_ == Transport::polling) self->flush_poll();
  });
}

void EngineSession::flush_poll() {
  if (!held_poll_ || outbox_.empty()) return;
  auto body = encode_engine_payload(outbox_);
  outbox_.clear();
  outbox_bytes_ = 0;
  answer_held_poll(std::move(body));
}

void EngineSession::answer_held_poll(std::string body) {
  auto respond = std::move(held_poll_);
  held_poll_ = nullptr;
  http::Response response{bhttp::status::ok, held_poll_version_};
  response.set(bhttp::field::content_type, "text/plain; charset=UTF-8");
  response.keep_alive(held_poll_keep_alive_);
  response.body() = std::move(body);
  response.prepare_payload();
  respond(std::move(response));
}

void EngineSession::schedule_ping() {
  heartbeat_timer_.expires_after(options_.ping_interval);
  std::weak_ptr<EngineSession> weak = shared_from_this();
  heartbeat_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_) self->on_heartbeat_timer();
  });
}

void EngineSession::on_heartbeat_timer() {
  if (awaiting_pong_) {
    close("ping timeout");
    return;
  }
  awaiting_pong_ = true;
  enqueue(encode_engine_packet(EngineType::ping));
  heartbeat_timer_.expires_after(options_.ping_timeout);
  std::weak_ptr<EngineSession> weak = shared_from_this();
  heartbeat_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_) self->on_heartbeat_timer();
  });
}

void EngineSession::close(std::string_view reason) {
  if (closed_) return;
  auto self = shared_from_this();
  closed_ = true;
  heartbeat_timer_.cancel();
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  if (probe_) {
    probe_->close();
    probe_.reset();
  }
  if (held_poll_) {
    outbox_.push_back(encode_engine_packet(EngineType::close));
    answer_held_poll(encode_engine_payload(outbox_));
  }
  outbox_.clear();
  outbox_bytes_ = 0;
  if (ws_) ws_->close();
  listener_.on_engine_close(*this, reason);
}

}  // namespace ostrel::gateway
