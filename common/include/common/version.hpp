// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> preRelease;  // dot-separated identifiers after "-"
  std::string build;                    // after "+"; no part in precedence

  std::string text() const;
};

// MAJOR.MINOR.PATCH with optional "-pre.release" and "+build"; numbers
// without leading zeros. Plain C++ without the host's or the service's error
// type, as both use it.
std::optional<Version> parseVersion(std::string_view text);

// Precedence: the numbers, then a version with a pre-release ranks below the
// same version without; pre-release identifiers compare one by one, numeric
// ones as numbers and below alphanumeric ones, a shorter list first. Build
// metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

inline bool isNewer(const Version& candidate, const Version& current) {
  return compare(candidate, current) == std::strong_ordering::greater;
}

}  // namespace ostrel::updater
