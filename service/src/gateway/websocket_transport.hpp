// One WebSocket connection of a gateway session: accepts the upgrade, reads
// text and binary frames and writes queued frames one at a time (Beast allows
// a single outstanding write).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace ostrel::gateway {

class WebSocketTransport : public std::enable_shared_from_this<WebSocketTransport> {
 public:
  struct Handlers {
    std::function<void(std::string_view text)> on_text;
    std::function<void(std::string_view bytes)> on_binary;
    // The connection ended (error, peer close, oversized frame); not called
    // after close() was asked for.
    std::function<void(std::string_view reason)> on_closed;
  };

  WebSocketTransport(http::beast::tcp_stream&& stream, std::size_t max_message);

  // Completes the handshake; on_accepted(false) when it failed.
  void accept(http::Request&& request, std::function<void(bool accepted)> on_accepted);
  void set_handlers(Handlers handlers);
  void start_reading();
  void send(std::shared_ptr<const std::string> frame, bool binary = false);
  void send(std::string frame, bool binary = false) {
    send(std::make_shared<const std::string>(std::move(frame)), binary);
  }
  // Sends what is queued, then a close frame; handlers are dropped at once.
  void close();
  std::size_t queued_bytes() const { return queued_bytes_; }

 private:
  void write_next();
  void fail(std::string_view reason);

  http::beast::websocket::stream<http::beast::tcp_stream> ws_;
  http::beast::flat_buffer buffer_;
  Handlers handlers_;
  struct Frame {
    std::shared_ptr<const std::string> data;
    bool binary = false;
  };
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace ostrel::gateway
