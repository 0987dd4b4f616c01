// Fixed-window attempt counters in memory, keyed by purpose and subject
// ("login:address:127.0.0.1", "login:account:alice").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "core/clock.hpp"

namespace ostrel::api {

class RateLimiter {
 public:
  explicit RateLimiter(const Clock& clock) : clock_(clock) {}
  // Counts one attempt; false when the key is over `limit` in its window.
  bool hit(const std::string& key, int limit, std::chrono::seconds window);
  // Whether the next attempt would be refused, without counting one.
  bool exhausted(const std::string& key, int limit) const;
  void reset(const std::string& key) { windows_.erase(key); }

 private:
  struct Window {
    std::int64_t ends_ms;
    int count;
  };
  void sweep(std::int64_t now_ms);

  const Clock& clock_;
  std::unordered_map<std::string, Window> windows_;
  std::int64_t next_sweep_ms_ = 0;
};

}  // namespace ostrel::api
