// The service's notion of "now". Development builds can move it forward
// (--dev, POST /dev/clock) so that expiry of codes, tokens and rate-limit
// windows is testable without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace ostrel {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  SystemTime now() const { return std::chrono::system_clock::now() + offset_; }
  std::int64_t now_ms() const { return to_ms(now()); }
  void advance(std::chrono::seconds by) { offset_ += by; }

  static std::int64_t to_ms(SystemTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  }
  static SystemTime from_ms(std::int64_t ms) { return SystemTime(std::chrono::milliseconds(ms)); }

 private:
  std::chrono::seconds offset_{0};
};

// ISO-8601 in UTC with milliseconds: 2024-05-01T12:00:00.000Z
std::string iso8601(std::int64_t unix_ms);
inline std::string iso8601(SystemTime time) { return iso8601(Clock::to_ms(time)); }

}  // namespace ostrel
