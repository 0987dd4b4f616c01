/*
 * Builds each log record as one JSON object on a single line and writes it to stdout, flushing at
 * once.
 */
#include "core/log.hpp"

#include <chrono>
#include <cstdio>

#include "core/clock.hpp"

namespace ostrel::log {

void write(std::string_view level, std::string_view event, nlohmann::json fields) {
  if (!fields.is_object()) fields = nlohmann::json::object();
  nlohmann::json line = nlohmann::json::object();
  line["time"] = iso8601(std::chrono::system_clock::now());
  line["level"] = level;
  line["event"] = event;
  // Caller fields are copied last, so a field named time, level or event replaces the standard
  // one.
  for (auto& [key, value] : fields.items()) line[key] = value;
  std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace ostrel::log
