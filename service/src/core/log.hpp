// Structured log: one JSON object per line on stdout. Secrets (passwords,
// tokens, codes) are never passed here, except the development mailbox which
// exists only to show them to the developer.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace ostrel::log {

void write(std::string_view level, std::string_view event, nlohmann::json fields = {});
inline void info(std::string_view event, nlohmann::json fields = {}) {
  write("info", event, std::move(fields));
}
inline void warn(std::string_view event, nlohmann::json fields = {}) {
  write("warn", event, std::move(fields));
}
inline void error(std::string_view event, nlohmann::json fields = {}) {
  write("error", event, std::move(fields));
}

}  // namespace ostrel::log
