#include "gateway/websocket_transport.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

namespace ostrel::gateway {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

WebSocketTransport::WebSocketTransport(beast::tcp_stream&& stream, std::size_t max_message)
    : ws_(std::move(stream)) {
  // The WebSocket layer keeps its own time-outs; the gateway's heartbeat
  // notices dead peers.
  beast::get_lowest_layer(ws_).expires_never();
  // Small event frames must not wait for the peer's delayed ACK.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(max_message);
  ws_.auto_fragment(false);
}

void WebSocketTransport::accept(http::Request&& request,
                                std::function<void(bool accepted)> on_accepted) {
  ws_.async_accept(request, [self = shared_from_this(),
                             on_accepted = std::move(on_accepted)](beast::error_code ec) {
    if (ec) self->closed_ = true;
    on_accepted(!ec);
  });
}

void WebSocketTransport::set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

void WebSocketTransport::start_reading() {
  if (closed_ || closing_) return;
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (self->closing_ || self->closed_) return;
    if (ec) {
      self->fail(ec == websocket::error::closed ? "transport close" : ec.message());
      return;
    }
    const auto data = self->buffer_.cdata();
    const std::string message(static_cast<const char*>(data.data()), data.size());
    self->buffer_.consume(self->buffer_.size());
    // A copy: the handler may replace or drop the handlers while it runs.
    const auto handler = self->ws_.got_text() ? self->handlers_.on_text : self->handlers_.on_binary;
    if (handler) handler(message);
    self->start_reading();
  });
}

void WebSocketTransport::send(std::shared_ptr<const std::string> frame, bool binary) {
  if (closing_ || closed_) return;
  queued_bytes_ += frame->size();
  queue_.push_back({std::move(frame), binary});
  if (!writing_) write_next();
}

void WebSocketTransport::write_next() {
  if (queue_.empty()) {
    writing_ = false;
    if (closing_ && !closed_) {
      closed_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {});
    }
    return;
  }
  writing_ = true;
  const auto& frame = queue_.front();
  ws_.binary(frame.binary);
  ws_.async_write(boost::asio::buffer(*frame.data),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    self->queued_bytes_ -= self->queue_.front().data->size();
                    self->queue_.pop_front();
                    if (ec) {
                      self->queue_.clear();
                      self->queued_bytes_ = 0;
                      self->writing_ = false;
                      if (!self->closing_) self->fail(ec.message());
                      return;
                    }
                    self->write_next();
                  });
}

void WebSocketTransport::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  handlers_ = {};
  if (!writing_) write_next();
}

void WebSocketTransport::fail(std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  auto on_closed = std::move(handlers_.on_closed);
  handlers_ = {};
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both,
                                                 ignored);
  beast::get_lowest_layer(ws_).close();
  if (on_closed) on_closed(reason);
}

}  // namespace ostrel::gateway
