/*
 * Runs one WebSocket client through resolve, TCP connect and handshake, then keeps a read loop
 * going and drains a queue of outgoing messages one write at a time. Every asynchronous handler
 * holds a shared_ptr to the client, so it must already be owned by a shared_ptr when connect is
 * called. The flags open_, writing_, closing_ and done_ decide whether a send is queued, written
 * or dropped, and closed reports the end of the connection at most once, and not after close was
 * asked for.
 */
#include "signal_client.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

namespace ostrel::media::load {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

SignalClient::SignalClient(boost::asio::io_context& io, Events events)
    : ws_(io), resolver_(io), events_(std::move(events)) {}

void SignalClient::connect(const std::string& host, unsigned short port,
                           const std::string& target) {
  auto self = shared_from_this();
  resolver_.async_resolve(
      host, std::to_string(port),
      [self, host, target](beast::error_code ec, boost::asio::ip::tcp::resolver::results_type r) {
        if (ec) return self->closed("resolve: " + ec.message());
        beast::get_lowest_layer(self->ws_).async_connect(
            r, [self, host, target](beast::error_code ec, const auto&) {
              if (ec) return self->closed("connect: " + ec.message());
              self->ws_.binary(true);
              self->ws_.async_handshake(host, target, [self](beast::error_code ec) {
                if (ec) return self->closed("handshake: " + ec.message());
                self->open_ = true;
                if (self->events_.on_open) self->events_.on_open();
                self->read();
                // Messages sent before the handshake finished were only queued; this starts
                // writing them.
                self->write_next();
              });
            });
      });
}

void SignalClient::send(std::string bytes) {
  // After close or a failure new messages are dropped; before open they wait in the queue.
  if (done_ || closing_) return;
  outgoing_.push_back(std::move(bytes));
  if (open_ && !writing_) write_next();
}

// One write in flight; a close waits until what was queued is sent.
void SignalClient::write_next() {
  if (!open_ || writing_) return;
  if (outgoing_.empty()) {
    if (closing_) {
      open_ = false;
      done_ = true;
      ws_.async_close(websocket::close_code::normal,
                      [self = shared_from_this()](beast::error_code) {});
    }
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  // The front string stays queued until its write completes, so the buffer handed to async_write
  // remains valid throughout.
  ws_.async_write(boost::asio::buffer(outgoing_.front()),
                  [self](beast::error_code ec, std::size_t) {
                    self->writing_ = false;
                    if (ec) return self->closed("write: " + ec.message());
                    self->outgoing_.pop_front();
                    self->write_next();
                  });
}

void SignalClient::read() {
  auto self = shared_from_this();
  ws_.async_read(buffer_, [self](beast::error_code ec, std::size_t) {
    if (ec) return self->closed(ec == websocket::error::closed ? "closed" : ec.message());
    std::string bytes = beast::buffers_to_string(self->buffer_.data());
    self->buffer_.consume(self->buffer_.size());
    if (self->events_.on_message) self->events_.on_message(std::move(bytes));
    self->read();
  });
}

void SignalClient::close() {
  if (closing_ || done_) return;
  closing_ = true;
  // Not yet open means no handshake to close, so the TCP socket is closed directly.
  if (!open_) {
    done_ = true;
    beast::get_lowest_layer(ws_).close();
    return;
  }
  write_next();
}

void SignalClient::closed(const std::string& reason) {
  // on_closed fires only for the first end of the connection that close did not ask for.
  const bool was_done = done_ || closing_;
  done_ = true;
  open_ = false;
  if (!was_done && events_.on_closed) events_.on_closed(reason);
}

}  // namespace ostrel::media::load
