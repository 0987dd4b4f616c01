#include "gateway/websocket_transport.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>

namespace ostrel::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace {

// How long a closing connection waits for its queued frames to leave and the
// peer to answer the close frame.
constexpr auto kCloseGrace = std::chrono::seconds(5);
// Close codes (RFC 6455, 7.4.1).
constexpr std::uint16_t kNormalClosure = 1000;
constexpr std::uint16_t kProtocolError = 1002;
constexpr std::uint16_t kInvalidPayload = 1007;
constexpr std::uint16_t kMessageTooBig = 1009;

std::string close_payload(std::uint16_t code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
}

}  // namespace

WebSocketTransport::WebSocketTransport(beast::tcp_stream&& stream, std::size_t max_message,
                                       std::shared_ptr<PendingFlushes> flushes)
    : stream_(std::move(stream)),
      max_message_(max_message),
      queue_(std::numeric_limits<std::size_t>::max()),
      flushes_(std::move(flushes)) {
  // The gateway's heartbeat notices dead peers.
  stream_.expires_never();
  // Small event frames must not wait for the peer's delayed ACK.
  beast::error_code ignored;
  stream_.socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  // Reads after a readiness wait must never block the event loop.
  stream_.socket().non_blocking(true, ignored);
}

void WebSocketTransport::accept(http::Request&& request,
                                std::function<void(bool accepted)> on_accepted) {
  // Beast validates the upgrade and writes the 101 answer; it is not used
  // for frames afterwards.
  auto handshake = std::make_shared<websocket::stream<beast::tcp_stream&>>(stream_);
  auto kept = std::make_shared<http::Request>(std::move(request));
  handshake->async_accept(*kept, [self = shared_from_this(), handshake, kept,
                                  on_accepted = std::move(on_accepted)](beast::error_code ec) {
    if (ec) self->closed_ = true;
    on_accepted(!ec);
  });
}

void WebSocketTransport::set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

void WebSocketTransport::start_reading() {
  if (closed_ || closing_) return;
  stream_.socket().async_wait(
      asio::socket_base::wait_read,
      [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void WebSocketTransport::on_readable(const boost::system::error_code& ec) {
  if (closing_ || closed_) return;
  if (ec) return fail(ec.message());
  boost::system::error_code read_error;
  const std::size_t available = stream_.socket().available(read_error);
  const std::size_t read =
      stream_.socket().read_some(in_.prepare(std::max<std::size_t>(available, 512)), read_error);
  if (read_error == asio::error::would_block) return start_reading();
  if (read_error) {
    return fail(read_error == asio::error::eof ? "transport close" : read_error.message());
  }
  in_.commit(read);
  // Keep a reference: a handler may drop the session that owns this transport.
  auto self = shared_from_this();
  for (;;) {
    const auto data = in_.cdata();
    auto parsed = parse_websocket_frame(
        std::string_view(static_cast<const char*>(data.data()), data.size()), max_message_);
    if (parsed.status == WsParse::Status::need_more) break;
    if (parsed.status == WsParse::Status::protocol_error) {
      queue_frame(WsOpcode::close, close_payload(kProtocolError));
      return fail("protocol error");
    }
    if (parsed.status == WsParse::Status::too_big) {
      queue_frame(WsOpcode::close, close_payload(kMessageTooBig));
      return fail("message too big");
    }
    in_.consume(parsed.consumed);
    if (!handle_frame(std::move(parsed.frame))) return;
  }
  // Memory of a burst is not kept by a connection that goes quiet.
  if (in_.size() == 0) in_.shrink_to_fit();
  start_reading();
}

bool WebSocketTransport::handle_frame(WsFrame frame) {
  switch (frame.opcode) {
    case WsOpcode::text:
    case WsOpcode::binary:
      if (in_fragments_) {
        fail("protocol error");
        return false;
      }
      if (frame.fin) {
        if (!deliver(frame.payload, frame.opcode == WsOpcode::binary)) return false;
      } else {
        fragments_ = std::move(frame.payload);
        fragments_binary_ = frame.opcode == WsOpcode::binary;
        in_fragments_ = true;
      }
      break;
    case WsOpcode::continuation:
      if (!in_fragments_) {
        fail("protocol error");
        return false;
      }
      if (fragments_.size() + frame.payload.size() > max_message_) {
        queue_frame(WsOpcode::close, close_payload(kMessageTooBig));
        fail("message too big");
        return false;
      }
      fragments_ += frame.payload;
      if (frame.fin) {
        in_fragments_ = false;
        const std::string message = std::move(fragments_);
        fragments_ = {};
        if (!deliver(message, fragments_binary_)) return false;
      }
      break;
    case WsOpcode::ping:
      queue_frame(WsOpcode::pong, frame.payload);
      flush();
      break;
    case WsOpcode::pong:
      break;
    case WsOpcode::close: {
      // The peer closes: its close frame is answered, then the connection ends.
      auto on_closed = std::move(handlers_.on_closed);
      handlers_ = {};
      closing_ = true;
      queue_frame(WsOpcode::close, frame.payload.size() >= 2 ? frame.payload.substr(0, 2) : "");
      flush();
      if (on_closed) on_closed("transport close");
      return false;
    }
  }
  return !closed_ && !closing_;
}

bool WebSocketTransport::deliver(std::string_view message, bool binary) {
  if (!binary && !is_valid_utf8(message)) {
    queue_frame(WsOpcode::close, close_payload(kInvalidPayload));
    fail("invalid text");
    return false;
  }
  // A copy: the handler may replace or drop the handlers while it runs.
  const auto handler = binary ? handlers_.on_binary : handlers_.on_text;
  if (handler) handler(message);
  return true;
}

void WebSocketTransport::send(std::string_view payload, bool binary) {
  if (closing_ || closed_) return;
  queue_frame(binary ? WsOpcode::binary : WsOpcode::text, payload);
  schedule_flush();
}

void WebSocketTransport::send(std::shared_ptr<const EncodedPacket> packet) {
  if (closing_ || closed_) return;
  const auto frame = packet->frame();
  queue_.push(std::move(packet), frame);
  schedule_flush();
}

void WebSocketTransport::queue_frame(WsOpcode opcode, std::string_view payload) {
  queue_.push(std::make_shared<const std::string>(encode_websocket_frame(opcode, payload)));
}

void WebSocketTransport::schedule_flush() {
  // The packets of one event, or the events of one request, leave together.
  if (flush_scheduled_ || queue_.writing()) return;
  flush_scheduled_ = true;
  flushes_->add(shared_from_this());
}

void WebSocketTransport::flush_deferred() {
  flush_scheduled_ = false;
  // A closing connection was flushed by close() and is finishing already.
  if (!closing_) flush();
}

void WebSocketTransport::flush() {
  if (closed_ || queue_.writing()) return;
  if (!queue_.has_queued()) {
    if (closing_) finish_close();
    return;
  }
  // A batch usually fits in the socket's send buffer: the socket is
  // non-blocking, so it is written now, with no completion to wait for.
  boost::system::error_code ec;
  const std::size_t written = stream_.socket().write_some(queue_.start_batch(), ec);
  if (ec && ec != asio::error::would_block) return on_write_failed(ec);
  queue_.consume(written);
  if (!queue_.batch_written()) return write_rest();
  queue_.finish_batch();
  flush();
}

void WebSocketTransport::write_rest() {
  asio::async_write(stream_.socket(), queue_.consume(0),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) return self->on_write_failed(ec);
                      self->queue_.finish_batch();
                      if (!self->closed_) self->flush();
                    });
}

void WebSocketTransport::on_write_failed(const boost::system::error_code& ec) {
  queue_.finish_batch();
  if (closed_) return;
  queue_.drop_queued();
  if (closing_) return shut();
  fail(ec.message());
}

void WebSocketTransport::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  handlers_ = {};
  queue_frame(WsOpcode::close, close_payload(kNormalClosure));
  close_timer_ = std::make_unique<asio::steady_timer>(stream_.get_executor(), kCloseGrace);
  close_timer_->async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->shut();
  });
  flush();
}

void WebSocketTransport::abort() {
  if (closed_) return;
  closing_ = true;
  handlers_ = {};
  queue_.drop_queued();
  shut();
}

void WebSocketTransport::finish_close() {
  // The close frame is out: no more is sent. What the peer still sends is
  // read and dropped until it closes its side, so that the close frame is
  // not lost to a reset.
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  drain_until_closed(std::make_shared<std::string>(512, '\0'));
}

void WebSocketTransport::drain_until_closed(std::shared_ptr<std::string> scratch) {
  if (closed_) return;
  auto buffer = asio::buffer(scratch->data(), scratch->size());
  stream_.socket().async_read_some(
      buffer, [self = shared_from_this(), scratch](beast::error_code ec, std::size_t) {
        if (ec) return self->shut();
        self->drain_until_closed(scratch);
      });
}

void WebSocketTransport::fail(std::string_view reason) {
  if (closed_) return;
  auto on_closed = std::move(handlers_.on_closed);
  handlers_ = {};
  closing_ = true;
  // A close frame queued for the reason goes out if the socket takes it at once.
  if (queue_.has_queued() && !queue_.writing()) {
    beast::error_code ignored;
    asio::write(stream_.socket(), queue_.start_batch(), ignored);
    queue_.finish_batch();
  }
  queue_.drop_queued();
  shut();
  if (on_closed) on_closed(reason);
}

void WebSocketTransport::shut() {
  if (closed_) return;
  closed_ = true;
  if (close_timer_) close_timer_->cancel();
  beast::error_code ignored;
  stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream_.close();
}

}  // namespace ostrel::gateway
