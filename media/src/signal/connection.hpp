// One signalling WebSocket: binary frames in, queued binary frames out, one
// write in flight (Beast allows one). A peer that lets more than
// `max_queued_bytes` pile up is closed rather than allowed to hold memory.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace ostrel::media::signal {

namespace beast = boost::beast;
using Request = beast::http::request<beast::http::string_body>;
using Response = beast::http::response<beast::http::string_body>;

// How a connection ended: the peer closed it on purpose, the transport was
// lost under it (the peer may come back), or the peer broke a rule.
enum class Ending { PeerClosed, Lost, Refused };

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  struct Handlers {
    std::function<void(std::string_view message)> on_message;
    // The connection ended (error, peer close, oversized frame, slow reader);
    // not called after close() was asked for.
    std::function<void(Ending ending, std::string_view reason)> on_closed;
  };

  Connection(beast::tcp_stream&& stream, std::size_t max_message, std::size_t max_queued_bytes);

  void accept(Request&& request, std::function<void(bool accepted)> on_accepted);
  void start(Handlers handlers);
  void send(std::shared_ptr<const std::string> frame);
  void send(std::string frame) { send(std::make_shared<const std::string>(std::move(frame))); }
  // Sends what is queued, then a close frame; handlers are dropped at once.
  void close();

 private:
  void read_next();
  void write_next();
  void fail(Ending ending, std::string_view reason);

  beast::websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  Handlers handlers_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t max_queued_bytes_;
  bool writing_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace ostrel::media::signal
