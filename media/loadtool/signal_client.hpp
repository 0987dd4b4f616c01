// The load tool's side of one signalling WebSocket: binary frames in and out
// on the tool's io thread, writes queued so that only one is in flight.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace ostrel::media::load {

class SignalClient : public std::enable_shared_from_this<SignalClient> {
 public:
  struct Events {
    std::function<void()> on_open;
    std::function<void(std::string bytes)> on_message;
    std::function<void(std::string reason)> on_closed;
  };

  SignalClient(boost::asio::io_context& io, Events events);
  // Connects to ws://host:port<target> (target carries the query).
  void connect(const std::string& host, unsigned short port, const std::string& target);
  void send(std::string bytes);
  void close();

 private:
  void read();
  void write_next();
  void closed(const std::string& reason);

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::beast::flat_buffer buffer_;
  std::deque<std::string> outgoing_;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;  // closes once the queue is sent
  bool done_ = false;
  Events events_;
};

}  // namespace ostrel::media::load
