/*
 * Renders a millisecond Unix time as UTC ISO-8601 text with milliseconds.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>

namespace ostrel {

std::string iso8601(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  int millis = static_cast<int>(unix_ms % 1000);
  // Division truncates toward zero, so -1 ms gives 0 s and -1 ms; this corrects it to -1 s and 999
  // ms.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return text;
}

}  // namespace ostrel
