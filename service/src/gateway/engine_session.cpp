/*
 * Runs one Engine.IO session: its open packet, long polling (one held GET, one POST at a time, and
 * an outbox flushed as one body), its WebSocket, the probe that upgrades polling to WebSocket, the
 * ping/pong heartbeat, and its end. Packets from POST bodies and WebSocket text frames go through
 * handle_packet, and messages go on to the listener. Every way out goes through end, which cancels
 * the timers, answers pending requests and tells the listener once. Queued bytes are counted
 * against buffer_limit_, in the outbox on polling or in the WebSocket's queue, and going over
 * drops the session as too slow.
 */
#include "gateway/engine_session.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

namespace ostrel::gateway {

namespace asio = boost::asio;
namespace bhttp = http::bhttp;

namespace {

// While a probe is open, a noop for the held poll is queued every 100 ms, so the client keeps
// cycling polls until it upgrades.
constexpr auto kUpgradeNoopInterval = std::chrono::milliseconds(100);
// When a probe is open but not yet answered, a poll waits this long so that frames already sent on
// the probe are read first.
constexpr auto kProbeReadGrace = std::chrono::milliseconds(50);

std::string error_body(int code, std::string_view message) {
  return nlohmann::json{{"code", code}, {"message", message}}.dump();
}

}  // namespace

http::Response engine_response(const EngineOptions& options, bhttp::status status, unsigned version,
                               bool keep_alive, std::string body, const char* content_type) {
  http::Response response{status, version};
  response.set(bhttp::field::content_type, content_type);
  if (options.any_origin) response.set(bhttp::field::access_control_allow_origin, "*");
  response.keep_alive(keep_alive);
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

EngineSession::EngineSession(asio::io_context& io, EngineListener& listener,
                             const EngineOptions& options, std::string sid)
    : io_(io),
      listener_(listener),
      options_(options),
      sid_(std::move(sid)),
      buffer_limit_(options.buffer_limit),
      upgrade_timer_(io),
      noop_timer_(io),
      heartbeat_timer_(io) {}

std::string EngineSession::open_packet() const {
  nlohmann::ordered_json open = {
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
  ws_->set_queue_limit(buffer_limit_);
  ws_->set_handlers(transport_handlers());
  // The open packet is queued before reading starts, and the first ping is due one interval after
  // this.
  ws_->send(open_packet());
  ws_->start_reading();
  schedule_ping();
}

WebSocketTransport::Handlers EngineSession::transport_handlers() {
  // The handlers hold the session only weakly, so the transport never keeps it alive, and a
  // callback that comes after it is gone does nothing.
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
      .on_binary =
          [weak](std::string_view bytes) {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            // A binary frame is message bytes with no type digit, so it goes straight to the
            // listener.
            self->listener_.on_engine_message(*self, bytes, true);
          },
      .on_closed =
          [weak](std::string_view) {
            if (auto self = weak.lock()) self->close("transport close");
          },
  };
}

void EngineSession::respond_now(const http::Request& request, http::Respond& respond,
                                bhttp::status status, std::string body,
                                const char* content_type) const {
  respond(engine_response(options_, status, request.version(), request.keep_alive(),
                          std::move(body), content_type));
}

void EngineSession::poll(const http::Request& request, http::Respond respond) {
  // A poll that comes after the pong deadline closes the session through heartbeat_missed and is
  // answered as an unknown sid, like a poll for a closed session.
  if (closed_ || heartbeat_missed()) {
    respond_now(request, respond, bhttp::status::bad_request, error_body(1, "Session ID unknown"),
                "application/json");
    return;
  }
  // hold stores the GET's responder to be answered later with what the outbox holds; packets that
  // already wait go out at once.
  const auto hold = [](EngineSession& self, const http::Request& request, http::Respond& respond) {
    if (self.held_poll_) {
      // Two GET polls at once: the protocol treats it as a client error.
      self.respond_now(request, respond, bhttp::status::bad_request, error_body(3, "Bad request"),
                       "application/json");
      self.close("transport error");
      return;
    }
    self.held_poll_ = std::move(respond);
    self.held_poll_version_ = request.version();
    self.held_poll_keep_alive_ = request.keep_alive();
    if (!self.outbox_.empty()) self.flush_poll();
  };
  // The grace wait applies only while a probe is open and not yet answered with a pong; otherwise
  // the poll is held at once.
  if (!probe_ || probed_) {
    hold(*this, request, respond);
    return;
  }
  // A probe WebSocket is open but nothing read from it yet: frames the client
  // sent on it before this poll may still wait in its socket, and the upgrade
  // they finish ends polling. The poll is looked at again after them.
  auto timer = std::make_shared<asio::steady_timer>(io_, kProbeReadGrace);
  timer->async_wait([self = shared_from_this(), timer, request = http::Request(request),
                     respond = std::move(respond), hold](boost::system::error_code) mutable {
    if (self->closed_) {
      self->respond_now(request, respond, bhttp::status::bad_request,
                        error_body(1, "Session ID unknown"), "application/json");
    } else if (self->transport_ != Transport::polling) {
      self->respond_now(request, respond, bhttp::status::bad_request, error_body(3, "Bad request"),
                        "application/json");
    } else {
      hold(*self, request, respond);
    }
  });
}

void EngineSession::receive_post(const http::Request& request, http::Respond respond) {
  if (closed_ || heartbeat_missed()) {
    respond_now(request, respond, bhttp::status::bad_request, error_body(1, "Session ID unknown"),
                "application/json");
    return;
  }
  if (post_) {
    // A second POST while the first is handled: clients send one at a time.
    respond_now(request, respond, bhttp::status::bad_request, error_body(3, "Bad request"),
                "application/json");
    close("transport error");
    return;
  }
  // The limit applies to the whole encoded body; e.g. with max_payload 1000, a 1001-byte body gets
  // a 413 and ends the session.
  if (request.body().size() > options_.max_payload) {
    respond_now(request, respond, bhttp::status::payload_too_large, "", "text/plain");
    close("transport error");
    return;
  }
  // One malformed packet rejects the whole body, and none of its packets is handled.
  auto packets = decode_engine_payload(request.body());
  if (!packets) {
    respond_now(request, respond, bhttp::status::bad_request, error_body(3, "Bad request"),
                "application/json");
    close("parse error");
    return;
  }
  // post_ holds the packets, the index of the next one and the POST's responder; the POST is
  // answered only after all its packets have run.
  post_ = PendingPost{std::move(*packets), 0, std::move(respond), request.version(),
                      request.keep_alive()};
  handle_post_slice();
}

void EngineSession::handle_post_slice() {
  // Keep the session alive while its packets are handled: one may close it.
  auto self = shared_from_this();
  // At most packets_per_turn packets are handled in one turn of the event loop; e.g. with 16 per
  // turn, a 40-packet body takes three turns.
  for (std::size_t handled = 0; handled < options_.packets_per_turn; ++handled) {
    if (!post_ || closed_ || post_->next == post_->packets.size()) break;
    handle_packet(post_->packets[post_->next++]);
  }
  // A packet may have ended the session, and end has then already answered the POST and cleared
  // post_.
  if (!post_) return;
  if (closed_ || post_->next == post_->packets.size()) {
    answer_post();
    return;
  }
  asio::post(io_, [self] { self->handle_post_slice(); });
}

void EngineSession::answer_post() {
  // post_ is cleared before the responder runs, so whatever it triggers sees no pending POST.
  auto post = std::move(*post_);
  post_.reset();
  post.respond(engine_response(options_, bhttp::status::ok, post.version, post.keep_alive, "ok",
                               "text/html"));
}

void EngineSession::handle_packet(const EnginePacket& packet) {
  switch (packet.type) {
    case EngineType::pong:
      // A pong counts only while a ping is outstanding; a stray pong does not reschedule pings.
      if (awaiting_pong_) {
        awaiting_pong_ = false;
        schedule_ping();
      }
      break;
    case EngineType::message:
      listener_.on_engine_message(*this, packet.data, packet.binary);
      break;
    case EngineType::close:
      // A close packet from the client passes asked_by_client, so a held poll is answered with a
      // noop and not a close packet.
      end("transport close", /*asked_by_client=*/true);
      break;
    case EngineType::ping:
      // Only the server sends pings here, so a ping from the client ends the session.
      close("invalid heartbeat direction");
      break;
    case EngineType::open:
    case EngineType::upgrade:
    case EngineType::noop:
      break;
  }
}

void EngineSession::begin_upgrade(std::shared_ptr<WebSocketTransport> ws) {
  // A second probe, or one for a closed or already upgraded session, is closed at once.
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
          [weak](std::string_view) {
            if (auto self = weak.lock()) self->cancel_upgrade();
          },
      .on_closed =
          [weak](std::string_view) {
            if (auto self = weak.lock()) self->cancel_upgrade();
          },
  });
  probe_->start_reading();
  // A probe not completed within upgrade_timeout is dropped, and the session stays on polling.
  upgrade_timer_.expires_after(options_.upgrade_timeout);
  upgrade_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->cancel_upgrade();
  });
}

void EngineSession::handle_probe_packet(std::string_view text) {
  const auto packet = decode_engine_packet(text);
  // The steps must come in order: a "probe" ping, answered once with a "probe" pong, then an
  // upgrade packet; anything else, a repeated probe included, drops the probe.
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
  // A noop is queued only when a poll is held and nothing else waits, so the held GET comes back
  // promptly.
  if (held_poll_ && outbox_.empty()) enqueue({encode_engine_packet(EngineType::noop), false});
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
  // The probe becomes the session's WebSocket, and the polling outbox is then sent on it in order,
  // so nothing queued before the upgrade is lost.
  ws_ = std::move(probe_);
  probe_.reset();
  ws_->set_queue_limit(buffer_limit_);
  transport_ = Transport::websocket;
  // The old transport's held poll ends with a noop; waiting packets move over.
  if (held_poll_) answer_held_poll(encode_engine_packet(EngineType::noop));
  ws_->set_handlers(transport_handlers());
  for (const auto& packet : outbox_) ws_->send(packet.data, packet.binary);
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

void EngineSession::send_message(std::string_view data, bool binary) {
  if (closed_) return;
  // Binary data is kept as raw bytes and encoded for polling only at flush time; text gets the
  // message type digit in front.
  enqueue({binary ? std::string(data) : encode_engine_packet(EngineType::message, data), binary});
}

void EngineSession::send_encoded(const std::shared_ptr<const EncodedPacket>& packet) {
  if (closed_) return;
  if (transport_ == Transport::websocket) {
    ws_->send(packet);
    // On WebSocket the transport's queue, not the outbox, is what is measured against the limit.
    if (over_buffer_limit()) drop_slow_consumer();
    return;
  }
  enqueue({std::string(packet->packet()), false});
}

void EngineSession::set_buffer_limit(std::size_t bytes) {
  buffer_limit_ = bytes;
  if (ws_) ws_->set_queue_limit(bytes);
}

bool EngineSession::over_buffer_limit() const {
  if (transport_ == Transport::websocket) return ws_ && ws_->over_limit();
  return outbox_bytes_ > buffer_limit_;
}

void EngineSession::drop_slow_consumer() {
  if (ws_) ws_->abort();
  close(kTooSlow);
}

void EngineSession::enqueue(Waiting packet) {
  if (transport_ == Transport::websocket) {
    ws_->send(packet.data, packet.binary);
  } else {
    outbox_bytes_ += packet.data.size();
    outbox_.push_back(std::move(packet));
  }
  // e.g. with buffer_limit 1000 and 900 bytes waiting, a 200-byte packet brings outbox_bytes_ to
  // 1100 and drops the session with kTooSlow.
  if (over_buffer_limit()) {
    drop_slow_consumer();
    return;
  }
  if (transport_ == Transport::polling) schedule_flush();
}

void EngineSession::schedule_flush() {
  // Packets produced by the same turn of the event loop go out in one answer.
  if (flush_scheduled_ || !held_poll_) return;
  flush_scheduled_ = true;
  asio::post(io_, [self = shared_from_this()] {
    self->flush_scheduled_ = false;
    // The flush is skipped if the session closed or upgraded meanwhile; finish_upgrade has already
    // moved the outbox to the WebSocket.
    if (!self->closed_ && self->transport_ == Transport::polling) self->flush_poll();
  });
}

void EngineSession::flush_poll() {
  if (!held_poll_ || outbox_.empty()) return;
  std::vector<std::string> encoded;
  encoded.reserve(outbox_.size());
  for (auto& packet : outbox_) {
    // Binary packets become "b" plus base64 only here, so outbox_bytes_ counted their raw size.
    encoded.push_back(packet.binary ? encode_binary_for_polling(packet.data)
                                    : std::move(packet.data));
  }
  outbox_.clear();
  outbox_bytes_ = 0;
  answer_held_poll(encode_engine_payload(encoded));
}

void EngineSession::answer_held_poll(std::string body) {
  auto respond = std::move(held_poll_);
  held_poll_ = nullptr;
  respond(engine_response(options_, bhttp::status::ok, held_poll_version_, held_poll_keep_alive_,
                          std::move(body), "text/plain; charset=UTF-8"));
}

bool EngineSession::heartbeat_missed() {
  if (std::chrono::steady_clock::now() < pong_deadline_) return false;
  close("ping timeout");
  return true;
}

void EngineSession::schedule_ping() {
  // Pings keep a steady rhythm from the handshake on, however late each pong
  // came, so a slow round trip does not push every later ping back.
  const auto now = std::chrono::steady_clock::now();
  // A zero deadline means no ping has been scheduled yet, so the first ping is due one interval
  // from now.
  const bool first = pong_deadline_ == std::chrono::steady_clock::time_point{};
  const auto last_ping = pong_deadline_ - options_.ping_timeout;
  const auto ping_due =
      first ? now + options_.ping_interval : std::max(last_ping + options_.ping_interval, now);
  pong_deadline_ = ping_due + options_.ping_timeout;
  heartbeat_timer_.expires_at(ping_due);
  std::weak_ptr<EngineSession> weak = shared_from_this();
  heartbeat_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_) self->on_heartbeat_timer();
  });
}

void EngineSession::on_heartbeat_timer() {
  // Firing while a pong is still awaited means this is the deadline wake-up, so the pong did not
  // come in time.
  if (awaiting_pong_) {
    close("ping timeout");
    return;
  }
  awaiting_pong_ = true;
  enqueue({encode_engine_packet(EngineType::ping), false});
  if (closed_) return;
  // The same timer is armed again for the pong deadline; a pong in time re-arms it for the next
  // ping through schedule_ping.
  heartbeat_timer_.expires_at(pong_deadline_);
  std::weak_ptr<EngineSession> weak = shared_from_this();
  heartbeat_timer_.async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock(); self && !self->closed_) self->on_heartbeat_timer();
  });
}

void EngineSession::close(std::string_view reason) { end(reason, /*asked_by_client=*/false); }

void EngineSession::end(std::string_view reason, bool asked_by_client) {
  if (closed_) return;
  auto self = shared_from_this();
  // closed_ is set first, so any call that re-enters through the steps below returns at once.
  closed_ = true;
  heartbeat_timer_.cancel();
  upgrade_timer_.cancel();
  noop_timer_.cancel();
  if (probe_) {
    probe_->close();
    probe_.reset();
  }
  if (held_poll_ && asked_by_client) {
    answer_held_poll(encode_engine_packet(EngineType::noop));
  } else if (held_poll_) {
    // What was waiting still goes out, then the close packet.
    outbox_.push_back({encode_engine_packet(EngineType::close), false});
    flush_poll();
  }
  // Whatever was not flushed is dropped, since with no held poll there is nobody to receive it.
  outbox_.clear();
  outbox_bytes_ = 0;
  if (post_) answer_post();
  if (ws_) ws_->close();
  // The listener hears of the close last, after every timer, pending request and transport has
  // been settled.
  listener_.on_engine_close(*this, reason);
}

}  // namespace ostrel::gateway
