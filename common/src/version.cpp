/*
 * Parses semantic version strings into Version and orders them by precedence. parseVersion peels
 * the string from the right: it cuts build metadata at the first "+", then the pre-release at the
 * first "-" of what is left, and finally requires three decimal numbers without leading zeros.
 * compare checks the three numbers, then the pre-release rule, then each identifier through
 * compareIdentifiers, ignoring build. text() rebuilds the string, so a parsed value prints back as
 * its input.
 */
#include "common/version.hpp"

#include <algorithm>
#include <charconv>

namespace ostrel::updater {
namespace {

bool isDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool hasLeadingZero(std::string_view digits) { return digits.size() > 1 && digits[0] == '0'; }

// Always returns at least one part: an empty text gives one empty part and "a..b" an empty middle
// part, which the identifier checks then refuse.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// from_chars reports an error above the uint64 maximum, so "18446744073709551616" is refused while
// the maximum itself parses.
std::optional<std::uint64_t> parseNumber(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::strong_ordering compareIdentifiers(const std::string& a, const std::string& b) {
  // Digit strings are compared as text, so numbers of any length work: "2" against "11" is decided
  // by length alone. The parser refuses leading zeros, which keeps this rule sound.
  const bool aNumeric = isDigits(a);
  const bool bNumeric = isDigits(b);
  if (aNumeric && bNumeric) {
    // Without leading zeros a longer number is a larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below an alphanumeric one whichever side it is on.
  if (aNumeric != bNumeric)
    return aNumeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string Version::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < preRelease.size(); ++i) {
    out += (i == 0 ? "-" : ".") + preRelease[i];
  }
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<Version> parseVersion(std::string_view text) {
  Version version;
  auto rest = text;
  // The build is cut first, so a "-" inside it, as in "+exp-1", is not taken for a pre-release.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    const auto build = rest.substr(plus + 1);
    for (const auto part : split(build, '.')) {
      if (!isIdentifier(part)) return std::nullopt;
    }
    version.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release, so "1.0.0-rc-1" has the one identifier "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(rest.substr(dash + 1), '.')) {
      // Only pre-release numeric identifiers are checked for leading zeros; build identifiers may
      // have them.
      if (!isIdentifier(part) || (isDigits(part) && hasLeadingZero(part))) return std::nullopt;
      version.preRelease.emplace_back(part);
    }
    rest = rest.substr(0, dash);
  }
  const auto numbers = split(rest, '.');
  if (numbers.size() != 3) return std::nullopt;
  // Pointers let one loop fill major, minor and patch in order.
  std::uint64_t* fields[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    if (!isDigits(numbers[i]) || hasLeadingZero(numbers[i])) return std::nullopt;
    auto number = parseNumber(numbers[i]);
    if (!number) return std::nullopt;
    *fields[i] = *number;
  }
  return version;
}

std::strong_ordering compare(const Version& a, const Version& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // With equal numbers and exactly one side pre-released, the other ranks higher, so 1.0.0-rc.1 is
  // below 1.0.0.
  if (a.preRelease.empty() != b.preRelease.empty()) {
    return a.preRelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  const auto common = std::min(a.preRelease.size(), b.preRelease.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (auto order = compareIdentifiers(a.preRelease[i], b.preRelease[i]); order != 0) return order;
  }
  // When all shared identifiers are equal, the shorter list ranks lower, as alpha is below
  // alpha.1; two empty lists are equal.
  return a.preRelease.size() <=> b.preRelease.size();
}

}  // namespace ostrel::updater
