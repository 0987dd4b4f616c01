/*
 * Fixed-window counters keyed by string. They are read from the shared clock, and expired windows
 * are swept from the map at most once a minute.
 */
#include "api/rate_limiter.hpp"

namespace ostrel::api {

bool RateLimiter::hit(const std::string& key, int limit, std::chrono::seconds window) {
  std::int64_t now = clock_.now_ms();
  sweep(now);
  auto& entry = windows_[key];
  // A new window starts with the first hit after the last one ended. With limit 5, hits one to
  // five return true and the sixth returns false until the window ends.
  if (entry.ends_ms <= now) entry = Window{now + window.count() * 1000, 0};
  ++entry.count;
  return entry.count <= limit;
}

bool RateLimiter::exhausted(const std::string& key, int limit) const {
  auto it = windows_.find(key);
  // A count equal to limit means the next hit would exceed it.
  return it != windows_.end() && it->second.ends_ms > clock_.now_ms() && it->second.count >= limit;
}

void RateLimiter::sweep(std::int64_t now_ms) {
  if (now_ms < next_sweep_ms_) return;
  next_sweep_ms_ = now_ms + 60'000;
  std::erase_if(windows_, [now_ms](const auto& item) { return item.second.ends_ms <= now_ms; });
}

}  // namespace ostrel::api
