// The WebSocket connections that were sent something during the current
// turn of the event loop. One handler at the end of the turn writes out
// each of them, instead of one handler per connection: an event to a
// thousand connections costs one posted handler rather than a thousand
// (each an allocation and a trip through the event loop's queue).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <vector>

namespace ostrel::gateway {

class WebSocketTransport;

class PendingFlushes : public std::enable_shared_from_this<PendingFlushes> {
 public:
  explicit PendingFlushes(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // The connection is written out once the current turn is over; a
  // connection adds itself at most once per turn.
  void add(std::shared_ptr<WebSocketTransport> transport);

 private:
  void flush_all();

  boost::asio::any_io_executor executor_;
  std::vector<std::shared_ptr<WebSocketTransport>> pending_;
  // The storage of the list being worked through, kept for the next turn.
  std::vector<std::shared_ptr<WebSocketTransport>> spare_;
  bool posted_ = false;
};

}  // namespace ostrel::gateway
