/*
 * Implements the write queue of one connection. push adds a frame and its size. start_batch swaps
 * every queued frame into the batch and builds one buffer per frame. consume trims what each write
 * took off the front. finish_batch subtracts whatever was left unwritten and releases the batch.
 * bytes_ therefore counts the queued frames plus the unwritten part of the batch.
 */
#include "gateway/frame_queue.hpp"

namespace ostrel::gateway {

namespace {

// An idle connection keeps no storage for a past burst.
template <typename T>
void release_if_large(std::vector<T>& items) {
  constexpr std::size_t kKeep = 16;
  if (items.capacity() > kKeep) {
    std::vector<T>().swap(items);
  } else {
    items.clear();
  }
}

}  // namespace

bool FrameQueue::push(std::shared_ptr<const void> owner, std::string_view bytes) {
  bytes_ += bytes.size();
  queued_.push_back({std::move(owner), bytes});
  return !over_limit();
}

const std::vector<boost::asio::const_buffer>& FrameQueue::start_batch() {
  batch_.swap(queued_);
  buffers_.clear();
  buffers_.reserve(batch_.size());
  for (const auto& frame : batch_) {
    buffers_.emplace_back(frame.bytes.data(), frame.bytes.size());
  }
  writing_ = true;
  return buffers_;
}

const std::vector<boost::asio::const_buffer>& FrameQueue::consume(std::size_t bytes) {
  bytes_ -= bytes;
  std::size_t taken = 0;  // whole buffers written
  while (taken < buffers_.size() && bytes >= buffers_[taken].size())
    bytes -= buffers_[taken++].size();
  buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(taken));
  // A buffer written only in part is advanced past its written prefix. Example: buffers of 10 and
  // 20 bytes with 15 written leave only the second, moved 5 bytes in.
  if (bytes > 0) buffers_.front() += bytes;
  return buffers_;
}

void FrameQueue::finish_batch() {
  // The buffers still left were counted in bytes_ and were never consumed, so subtracting them
  // leaves only the queued frames counted.
  for (const auto& buffer : buffers_) bytes_ -= buffer.size();
  release_if_large(batch_);
  release_if_large(buffers_);
  writing_ = false;
}

void FrameQueue::drop_queued() {
  for (const auto& frame : queued_) bytes_ -= frame.bytes.size();
  release_if_large(queued_);
}

}  // namespace ostrel::gateway
