/*
 * Appends --no-zygote to the given engine flags when the sandbox is off, matching flags as whole
 * words so a flag already given is not added twice.
 */
#include "app/engine_flags.hpp"

namespace ostrel::app {

namespace {

constexpr std::string_view kNoSandbox = "--no-sandbox";
constexpr std::string_view kNoZygote = "--no-zygote";

// Compares whole space-separated words, so "--no-sandboxed" does not count as "--no-sandbox"; runs
// of spaces are skipped.
bool hasFlag(std::string_view flags, std::string_view flag) {
  std::size_t at = 0;
  while (at < flags.size()) {
    const auto start = flags.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    const auto end = std::min(flags.find(' ', start), flags.size());
    if (flags.substr(start, end - start) == flag) return true;
    at = end;
  }
  return false;
}

}  // namespace

std::string withHostEngineFlags(std::string_view given, bool sandboxOff) {
  std::string flags(given);
  if ((sandboxOff || hasFlag(given, kNoSandbox)) && !hasFlag(given, kNoZygote)) {
    // With the sandbox off, "--foo" becomes "--foo --no-zygote" and an empty text becomes
    // "--no-zygote" alone.
    if (!flags.empty()) flags += ' ';
    flags += kNoZygote;
  }
  return flags;
}

}  // namespace ostrel::app
