/*
 * Runs one server-side WebSocket over a TCP stream: `accept` performs the handshake, then `start`
 * installs the handlers and begins a read chain that copies each message out, passes it to
 * `on_message` and issues the next read. Outgoing frames go into a shared-pointer queue with a
 * byte count, and `writing_` keeps one `async_write` in flight while `write_next` drains the
 * queue. `close` lets the queue drain before sending a close frame. `fail` closes the socket,
 * clears the queue and reports through `on_closed` once. Every completion checks `closing_` and
 * `closed_` first, so late callbacks do nothing.
 */
#include "signal/connection.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>

namespace ostrel::media::signal {

namespace websocket = beast::websocket;

Connection::Connection(beast::tcp_stream&& stream, std::size_t max_message,
                       std::size_t max_queued_bytes)
    : ws_(std::move(stream)), max_queued_bytes_(max_queued_bytes) {
  // Turns off the TCP stream's own deadline, so only the WebSocket timeout option set below
  // decides when an idle socket is dead.
  beast::get_lowest_layer(ws_).expires_never();
  beast::error_code ignored;
  // A failure to set the option is ignored; the connection still works without it.
  beast::get_lowest_layer(ws_).socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // The client pings over the protocol itself; this only catches dead sockets.
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // A larger incoming message ends the read with `message_too_big`, which `read_next` reports as
  // `Ending::Refused`.
  ws_.read_message_max(max_message);
  ws_.binary(true);
}

void Connection::accept(Request&& request, std::function<void(bool accepted)> on_accepted) {
  ws_.async_accept(request, [self = shared_from_this(),
                             on_accepted = std::move(on_accepted)](beast::error_code ec) {
    // A failed handshake marks the connection closed, so a later `start` or `send` returns at once
    // and `on_closed` never fires.
    if (ec) self->closed_ = true;
    on_accepted(!ec);
  });
}

void Connection::start(Handlers handlers) {
  handlers_ = std::move(handlers);
  read_next();
}

void Connection::read_next() {
  if (closed_ || closing_) return;
  ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    // A read that completes after `close()` or `fail()` drops its message and starts no further
    // read.
    if (self->closing_ || self->closed_) return;
    if (ec) {
      if (ec == websocket::error::closed) return self->fail(Ending::PeerClosed, "peer closed");
      if (ec == websocket::error::message_too_big) return self->fail(Ending::Refused, ec.message());
      self->fail(Ending::Lost, ec.message());
      return;
    }
    const auto data = self->buffer_.cdata();
    const std::string message(static_cast<const char*>(data.data()), data.size());
    // Empties the reused buffer so the next message does not follow this one.
    self->buffer_.consume(self->buffer_.size());
    // A copy: the handler may close this connection, which drops the handlers.
    if (auto on_message = self->handlers_.on_message) on_message(message);
    self->read_next();
  });
}

void Connection::send(std::shared_ptr<const std::string> frame) {
  if (closing_ || closed_) return;
  // The frame is counted and queued before the check, so the frame that crosses the limit triggers
  // it: with a 4 MiB limit and 3 MiB queued, a 2 MiB frame makes 5 MiB and the peer is refused.
  queued_bytes_ += frame->size();
  queue_.push_back(std::move(frame));
  if (queued_bytes_ > max_queued_bytes_) {
    fail(Ending::Refused, "peer is not reading");
    return;
  }
  if (!writing_) write_next();
}

void Connection::write_next() {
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
  ws_.async_write(boost::asio::buffer(*queue_.front()),
                  [self = shared_from_this()](beast::error_code ec, std::size_t) {
                    // `fail` cleared the queue while this write was in flight, so there is nothing
                    // left to pop or count down.
                    if (self->queue_.empty()) return;  // failed meanwhile
                    self->queued_bytes_ -= self->queue_.front()->size();
                    self->queue_.pop_front();
                    if (ec) {
                      self->fail(Ending::Lost, ec.message());
                      return;
                    }
                    self->write_next();
                  });
}

void Connection::close() {
  if (closing_ || closed_) return;
  closing_ = true;
  handlers_ = {};
  // If a write is in flight, its completion calls `write_next`, which sends the close frame once
  // the queue is empty.
  if (!writing_) write_next();
}

void Connection::fail(Ending ending, std::string_view reason) {
  if (closed_) return;
  closed_ = true;
  queue_.clear();
  queued_bytes_ = 0;
  // The handlers are taken out before `on_closed` runs, and `closed_` is already set, so a
  // re-entrant `close` or `fail` from that handler finds nothing to call.
  auto handlers = std::move(handlers_);
  handlers_ = {};
  beast::error_code ignored;
  // Closing the socket cancels pending operations; their callbacks then return at their guards.
  beast::get_lowest_layer(ws_).socket().close(ignored);
  if (handlers.on_closed) handlers.on_closed(ending, reason);
}

}  // namespace ostrel::media::signal
