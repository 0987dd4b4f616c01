#include "gateway/pending_flushes.hpp"

#include <boost/asio/post.hpp>

#include "gateway/websocket_transport.hpp"

namespace ostrel::gateway {

void PendingFlushes::add(std::shared_ptr<WebSocketTransport> transport) {
  pending_.push_back(std::move(transport));
  if (posted_) return;
  posted_ = true;
  boost::asio::post(executor_, [self = shared_from_this()] { self->flush_all(); });
}

void PendingFlushes::flush_all() {
  posted_ = false;
  // What a flush sends in turn (a failing connection's owner telling others)
  // is added to a fresh list and written on a later turn.
  auto batch = std::move(pending_);
  pending_ = std::move(spare_);
  pending_.clear();
  for (const auto& transport : batch) transport->flush_deferred();
  batch.clear();
  spare_ = std::move(batch);
}

}  // namespace ostrel::gateway
