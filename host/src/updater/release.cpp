/*
 * Builds the update endpoint's address and reads its JSON answer into a `Release`.
 * `expandEndpoint` fills the URL template with percent-encoded values. `platformKeys` lists the
 * lookup keys that `readReleaseAnswer` passes to `locate` to pick this platform's entry.
 * `readReleaseAnswer` checks the status, parses the JSON without exceptions and reads `version`
 * (or `name`), `notes` and `pub_date`. It answers no release for a version that is not newer, and
 * otherwise demands a non-empty url and signature.
 */
#include "updater/release.hpp"

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

namespace ostrel::updater {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kUrlMissing = "the `url` field was not set on the updater response";
constexpr std::string_view kSignatureMissing =
    "the `signature` field was not set on the updater response";

// The RFC 3986 unreserved characters are kept and every other byte becomes %XX with uppercase hex.
// For example, "1.0 beta" gives "1.0%20beta".
std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// Case is folded byte by byte, so "%7b%7btarget%7d%7d" matches the uppercase form.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Reads exactly `count` digits at `at`.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  // Text too short for `count` digits gives nullopt instead of reading past the end; for example,
  // `digits("a12", 1, 2)` is 12.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

int daysInMonth(int year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: every fourth year is leap, except century years, which are leap only when
  // divisible by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // `month` must already be within 1..12, because it indexes the table.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A text field of this object: absent or null gives nullopt; anything but
// text is an error.
Result<std::optional<std::string>> textField(const Json& object, const char* name) {
  const auto field = object.find(name);
  // An explicit JSON null counts as absent.
  if (field == object.end() || field->is_null()) return std::optional<std::string>{};
  if (!field->is_string()) return Error{std::string("the `") + name + "` field must be text"};
  return std::optional<std::string>{field->get<std::string>()};
}

struct Location {
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

Result<Location> locate(const Json& record, const std::vector<std::string>& keys) {
  const auto platforms = record.find("platforms");
  const Json* entry = &record;
  // Without a `platforms` object, `url` and `signature` are read from the record itself.
  if (platforms != record.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return Error{"the `platforms` field must be an object"};
    entry = nullptr;
    // The first key found wins, and the keys are ordered most specific first.
    for (const auto& key : keys) {
      if (const auto found = platforms->find(key); found != platforms->end()) {
        entry = &*found;
        break;
      }
    }
    if (!entry) {
      // The error names the last key, the generic "<target>-<arch>" form, and an empty key list
      // gives an empty name.
      return Error{"the platform `" + (keys.empty() ? std::string() : keys.back()) +
                   "` was not found on the response `platforms` object"};
    }
    if (!entry->is_object()) return Error{"a `platforms` entry must be an object"};
  }
  auto url = textField(*entry, "url");
  if (!url) return Error{url.error()};
  auto signature = textField(*entry, "signature");
  if (!signature) return Error{signature.error()};
  return Location{url.value(), signature.value()};
}

}  // namespace

std::string_view buildTarget() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

std::string_view buildArch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#else
#error "unknown processor architecture"
#endif
}

std::string expandEndpoint(std::string_view endpointTemplate, std::string_view target,
                           std::string_view arch, std::string_view currentVersion) {
  struct Placeholder {
    std::string_view plain;
    std::string_view encoded;
    std::string value;
  };
  const std::array<Placeholder, 3> placeholders = {{
      {"{{target}}", "%7B%7Btarget%7D%7D", percentEncode(target)},
      {"{{arch}}", "%7B%7Barch%7D%7D", percentEncode(arch)},
      {"{{current_version}}", "%7B%7Bcurrent_version%7D%7D", percentEncode(currentVersion)},
  }};
  std::string out;
  std::size_t at = 0;
  // The template is scanned one position at a time, and each placeholder is tried there, plain
  // (exact case) and then encoded (any case). Inserted values go only to `out` and are never
  // rescanned. For example, "/u/{{target}}/{{arch}}" with linux and x86_64 gives
  // "/u/linux/x86_64".
  while (at < endpointTemplate.size()) {
    bool replaced = false;
    for (const auto& p : placeholders) {
      const auto rest = endpointTemplate.substr(at);
      if (rest.starts_with(p.plain)) {
        out += p.value;
        at += p.plain.size();
        replaced = true;
      } else if (rest.size() >= p.encoded.size() &&
                 equalsIgnoringCase(rest.substr(0, p.encoded.size()), p.encoded)) {
        out += p.value;
        at += p.encoded.size();
        replaced = true;
      }
      if (replaced) break;
    }
    // Text that matches no placeholder is copied one character at a time.
    if (!replaced) out += endpointTemplate[at++];
  }
  return out;
}

std::vector<std::string> platformKeys(std::string_view target, std::string_view arch,
                                      std::string_view installerKind) {
  const std::string base = std::string(target) + "-" + std::string(arch);
  // An empty installer kind gives only the "<target>-<arch>" key.
  if (installerKind.empty()) return {base};
  return {base + "-" + std::string(installerKind), base};
}

bool isRfc3339DateTime(std::string_view text) {
  // full-date "T" partial-time time-offset
  const auto year = digits(text, 0, 4);
  const auto month = digits(text, 5, 2);
  const auto day = digits(text, 8, 2);
  // The `&&` order makes reading `text[4]` and `text[7]` safe: a successful `day` read implies at
  // least 10 characters.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return false;
  if (*month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month)) return false;
  // Twenty characters cover the date, the separator and "hh:mm:ss" plus one more, so `text[19]`
  // below is in range.
  if (text.size() < 20 || (text[10] != 'T' && text[10] != 't')) return false;
  const auto hour = digits(text, 11, 2);
  const auto minute = digits(text, 14, 2);
  const auto second = digits(text, 17, 2);
  if (!hour || !minute || !second || text[13] != ':' || text[16] != ':') return false;
  // A second of 60 is allowed for leap seconds, whatever the hour and minute.
  if (*hour > 23 || *minute > 59 || *second > 60) return false;
  std::size_t at = 19;
  // A fraction needs at least one digit. For example, "…T12:00:00.5+02:00" passes, but
  // "…T12:00:00.+02:00" fails.
  if (text[at] == '.') {
    const auto start = ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
    if (at == start) return false;
  }
  const auto offset = text.substr(at);
  if (offset == "Z" || offset == "z") return true;
  // Apart from Z, the offset must be exactly "+hh:mm" or "-hh:mm".
  if (offset.size() != 6 || (offset[0] != '+' && offset[0] != '-') || offset[3] != ':') {
    return false;
  }
  const auto offsetHour = digits(offset, 1, 2);
  const auto offsetMinute = digits(offset, 4, 2);
  return offsetHour && offsetMinute && *offsetHour <= 23 && *offsetMinute <= 59;
}

Result<std::optional<Release>> readReleaseAnswer(int status, std::string_view body,
                                                 const Version& current,
                                                 const std::vector<std::string>& keys) {
  // A 204 means no release, and the body is not read.
  if (status == 204) return std::optional<Release>{};
  if (status < 200 || status > 299) {
    return Error{"the update server answered with status " + std::to_string(status)};
  }
  // With exceptions off, invalid JSON yields a discarded value instead of throwing.
  Json record = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded() || !record.is_object()) {
    return Error{"the update server's answer is not a JSON object"};
  }

  auto versionText = textField(record, "version");
  if (!versionText) return Error{versionText.error()};
  // `name` is read only when `version` is absent or null.
  if (!versionText.value()) {
    versionText = textField(record, "name");
    if (!versionText) return Error{versionText.error()};
  }
  if (!versionText.value()) return Error{"the `version` field was not set on the updater response"};
  auto version = parseVersion(*versionText.value());
  if (!version) return Error{"invalid version \"" + *versionText.value() + "\""};

  auto notes = textField(record, "notes");
  if (!notes) return Error{notes.error()};
  auto pubDate = textField(record, "pub_date");
  if (!pubDate) return Error{pubDate.error()};
  // `pub_date` is optional, but when present it must parse.
  if (pubDate.value() && !isRfc3339DateTime(*pubDate.value())) {
    return Error{"the `pub_date` field is not an RFC 3339 date-time"};
  }

  // The metadata is validated before this point, so a malformed record fails even when it is not
  // newer. The platform lookup comes after, so an old release with no entry for this platform is
  // simply no release.
  if (!isNewer(version.value(), current)) return std::optional<Release>{};

  auto location = locate(record, keys);
  if (!location) return Error{location.error()};
  // An empty string is treated the same as a missing field.
  if (!location.value().url || location.value().url->empty())
    return Error{std::string(kUrlMissing)};
  if (!location.value().signature || location.value().signature->empty()) {
    return Error{std::string(kSignatureMissing)};
  }
  // Missing notes become an empty string, and `rawJson` keeps the whole body unchanged.
  return std::optional<Release>{Release{std::move(version).value(), notes.value().value_or(""),
                                        pubDate.value(), *location.value().url,
                                        *location.value().signature, std::string(body)}};
}

}  // namespace ostrel::updater
