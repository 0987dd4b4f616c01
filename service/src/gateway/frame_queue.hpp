// The frames waiting to be written to one connection. Everything queued
// while a write is under way goes out in the next write as one gathered
// buffer sequence, so a burst costs one system call rather than one per
// frame. Frames are shared, immutable bytes: an event sent to many
// connections is queued on each without a copy. The queue counts the bytes
// it holds (written or not yet) against a limit, so a consumer that stops
// reading is noticed instead of growing memory.
#pragma once

#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gateway {

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t limit) : limit_(limit) {}

  // Queues bytes kept alive by their owner; false once the queue holds more
  // than its limit.
  bool push(std::shared_ptr<const void> owner, std::string_view bytes);
  bool push(std::shared_ptr<const std::string> frame) {
    const std::string_view bytes(*frame);
    return push(std::move(frame), bytes);
  }

  // Moves every queued frame into the batch being written and returns its
  // buffers. Only one batch is written at a time.
  const std::vector<boost::asio::const_buffer>& start_batch();
  // The socket took the first `bytes` of the batch: its buffers are what is
  // left, and only that counts against the limit.
  const std::vector<boost::asio::const_buffer>& consume(std::size_t bytes);
  bool batch_written() const { return buffers_.empty(); }
  // The batch was written (or given up): its frames are released.
  void finish_batch();
  // Drops the frames not yet in a batch (the connection failed); a batch
  // being written stays alive until its write completes.
  void drop_queued();

  bool writing() const { return writing_; }
  bool has_queued() const { return !queued_.empty(); }
  std::size_t bytes() const { return bytes_; }
  bool over_limit() const { return bytes_ > limit_; }
  void set_limit(std::size_t limit) { limit_ = limit; }

 private:
  struct Frame {
    std::shared_ptr<const void> owner;
    std::string_view bytes;
  };

  std::size_t limit_;
  std::size_t bytes_ = 0;
  std::vector<Frame> queued_;
  std::vector<Frame> batch_;
  std::vector<boost::asio::const_buffer> buffers_;
  bool writing_ = false;
};

}  // namespace ostrel::gateway
