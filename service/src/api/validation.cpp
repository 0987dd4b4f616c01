/*
 * Validates decoded JSON against a Rule and returns its normalised form. A Rule either checks the
 * whole input as one value or checks an object field by field. Each value goes through
 * check_value, which trims and lowercases text, reads whole numbers (also from text where
 * allowed), checks bounds and lists, and recurses into list elements. A shared Run collects every
 * issue in order instead of stopping at the first. Wrong types and missing required fields mark
 * the run structural, and that turns off the whole-record checks. The file also provides UTF-8 and
 * text-format helpers: JavaScript-style trimming, code-point counting, and e-mail, handle,
 * six-digit code and timestamp tests.
 */
#include "api/validation.hpp"

#include <cmath>

#include "core/text.hpp"

namespace ostrel::validation {

namespace {

// 2^53 − 1, the largest bound up to which every integer is exactly representable as a double, so
// accepted numbers keep their exact value within ±this.
constexpr double kMaxSafeInteger = 9007199254740991.0;

// Decodes one UTF-8 sequence at text[i] (the JSON parser has already checked
// the encoding); returns the code point and advances i.
char32_t next_code_point(const std::string& text, std::size_t& i) {
  // Casting to unsigned char keeps the shifts and masks below working on 0–255 rather than on
  // sign-extended chars.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(i);
  // Lead-byte patterns 110xxxxx, 1110xxxx and 11110xxx give 2, 3 and 4 bytes; anything else,
  // including a stray continuation byte, counts as one byte so that i always advances.
  int length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, so the loop below never
  // reads past the end.
  if (i + static_cast<std::size_t>(length) > text.size()) length = 1;
  // Keeps the payload bits of the lead byte: 7, 5, 4 or 3 of them depending on length.
  char32_t point = length == 1   ? c
                   : length == 2 ? (c & 0x1Fu)
                   : length == 3 ? (c & 0x0Fu)
                                 : (c & 0x07u);
  // Each continuation byte adds its low six bits; for example C3 A9 gives (0x03 << 6) | 0x29 =
  // 0xE9.
  for (int k = 1; k < length; ++k) point = (point << 6) | (byte(i + k) & 0x3Fu);
  i += static_cast<std::size_t>(length);
  return point;
}

// The characters JavaScript's String.prototype.trim removes: its white space and line terminators.
bool is_js_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
    case 0xFEFF:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ASCII only, so the bytes of a multi-byte UTF-8 character never match here or in is_digit.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Paths of list elements are "field.index", e.g. "attachments.2"; for a whole-value rule the root
// path is empty, so the first element becomes ".0".
std::string join_path(const std::string& field, std::size_t index) {
  return field + "." + std::to_string(index);
}

// The state of one validation run.
struct Run {
  // Issues are appended in the order they are found, so the first one is the first failure in
  // field order.
  std::vector<Issue> issues;
  // When set, Rule::validate skips the record checks, since fields they read may be absent from
  // the checked values.
  bool structural = false;  // a required field is missing or a value has the wrong type

  // Records a value failure (a bound, format, enum or unknown field) without marking the run
  // structural.
  void fail(std::string path, std::string message) {
    issues.push_back({std::move(path), std::move(message)});
  }
  void wrong_type(std::string path, std::string message) {
    structural = true;
    fail(std::move(path), std::move(message));
  }
};

// For Enum the allowed values are joined with commas, e.g. values {"A", "B"} give "Expected one
// of: A, B"; the same message also serves for a string that is not among them.
std::string type_message(const FieldRule& rule) {
  switch (rule.type) {
    case FieldRule::Type::Text:
      return "Expected text";
    case FieldRule::Type::Integer:
      return "Expected a whole number";
    case FieldRule::Type::Boolean:
      return "Expected true or false";
    case FieldRule::Type::Enum:
      return "Expected one of: " + [&] {
        std::string list;
        for (const auto& v : rule.values) list += (list.empty() ? "" : ", ") + v;
        return list;
      }();
    case FieldRule::Type::List:
      return "Expected a list";
  }
  return "Invalid value";
}

// Reads a number the JSON way: integral values only. nullopt: wrong type.
// `too_large` is set for integral values outside the safe range.
std::optional<std::int64_t> read_integer(const json& value, bool from_text, bool& too_large) {
  // Returns 0 together with too_large so that callers can tell an out-of-range whole number from a
  // wrong type, which is nullopt.
  too_large = false;
  double number = 0;
  if (value.is_number_integer()) {
    if (value.is_number_unsigned()) {
      auto u = value.get<std::uint64_t>();
      // Compared before the cast because an unsigned value above the int64 range would wrap when
      // converted.
      if (u > static_cast<std::uint64_t>(kMaxSafeInteger)) {
        too_large = true;
        return 0;
      }
      return static_cast<std::int64_t>(u);
    }
    auto i = value.get<std::int64_t>();
    if (i > static_cast<std::int64_t>(kMaxSafeInteger) ||
        i < -static_cast<std::int64_t>(kMaxSafeInteger)) {
      too_large = true;
      return 0;
    }
    return i;
  }
  // A float passes only if it is integral: 3.0 becomes 3 and 3.5 is a wrong type.
  if (value.is_number_float()) {
    number = value.get<double>();
  } else if (from_text && value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    // -?[0-9]+(\.[0-9]+)?
    std::size_t i = 0;
    if (i < text.size() && text[i] == '-') ++i;
    std::size_t digits_start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == digits_start) return std::nullopt;
    if (i < text.size() && text[i] == '.') {
      std::size_t fraction_start = ++i;
      while (i < text.size() && is_digit(text[i])) ++i;
      if (i == fraction_start) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // The pattern check before this call guarantees strtod consumes the whole string.
    number = std::strtod(text.c_str(), nullptr);
  } else {
    return std::nullopt;
  }
  // A non-integral value is a type error rather than a bound error, so "2.5" from text fails as
  // "Expected a whole number".
  if (!std::isfinite(number) || std::floor(number) != number) return std::nullopt;
  // E.g. 1e16 is integral but beyond the safe range, so it is reported as too large.
  if (std::fabs(number) > kMaxSafeInteger) {
    too_large = true;
    return 0;
  }
  return static_cast<std::int64_t>(number);
}

// Validates a present value. Returns the normalised value (also when a bound
// or format failed: the trimmed text, for whole-record checks), or nullopt
// when the value has the wrong type.
std::optional<json> check_value(const FieldRule& rule, const json& value, const std::string& path,
                                Run& run) {
  // Null is normalised to null only for nullable rules; otherwise it is a structural failure with
  // ", received null" added to the type message.
  if (value.is_null()) {
    if (rule.nullable) return json(nullptr);
    run.wrong_type(path, type_message(rule) + ", received null");
    return std::nullopt;
  }
  switch (rule.type) {
    case FieldRule::Type::Text: {
      if (!value.is_string()) {
        run.wrong_type(path, type_message(rule));
        return std::nullopt;
      }
      std::string text = value.get<std::string>();
      // Trimming happens first, then one leading '@' is removed and the rest trimmed again, so " @
      // bob " becomes "bob".
      if (rule.trim) text = js_trim(text);
      if (rule.strip_at && !text.empty() && text.front() == '@') text = js_trim(text.substr(1));
      // Length is counted in code points, not bytes, so "é" counts as one character.
      std::size_t length = code_points(text);
      bool passed = true;
      if (length < rule.min_length) {
        passed = false;
        // With a minimum of 1 the message is "Must not be empty"; with 3 it is "Must be at least 3
        // characters".
        run.fail(path, rule.min_length == 1
                           ? std::string("Must not be empty")
                           : "Must be at least " + std::to_string(rule.min_length) + " characters");
      }
      if (length > rule.max_length) {
        passed = false;
        run.fail(path, "Must be at most " + std::to_string(rule.max_length) + " characters");
      }
      // Every check runs, and each failing one adds its own issue.
      for (const auto& check : rule.checks) {
        if (!check.passes(text)) {
          passed = false;
          run.fail(path, check.message);
        }
      }
      // Lowercasing is applied only when every bound and check passed; failing text is returned
      // trimmed but in its own case.
      if (passed && rule.lower) text = ostrel::lower(text);
      return json(text);
    }
    case FieldRule::Type::Integer: {
      bool too_large = false;
      auto number = read_integer(value, rule.from_text, too_large);
      // nullopt from read_integer means a wrong type; too_large is a plain value failure, and the
      // original value is returned unchanged.
      if (!number) {
        run.wrong_type(path, type_message(rule));
        return std::nullopt;
      }
      if (too_large) {
        run.fail(path, "The number is too large");
        return json(value);
      }
      // Both bounds are checked independently, e.g. with min 1 and max 100 the value 0 gives "Must
      // be at least 1".
      if (*number < rule.min) run.fail(path, "Must be at least " + std::to_string(rule.min));
      if (*number > rule.max) run.fail(path, "Must be at most " + std::to_string(rule.max));
      return json(*number);
    }
    case FieldRule::Type::Boolean:
      if (!value.is_boolean()) {
        run.wrong_type(path, type_message(rule));
        return std::nullopt;
      }
      return value;
    case FieldRule::Type::Enum: {
      if (!value.is_string()) {
        run.wrong_type(path, type_message(rule));
        return std::nullopt;
      }
      // Exact, case-sensitive comparison against each allowed value.
      for (const auto& allowed : rule.values) {
        if (value.get_ref<const std::string&>() == allowed) return value;
      }
      // An unlisted string is a value failure, not a structural one, and the value is still
      // returned for the record checks.
      run.fail(path, type_message(rule));
      return value;
    }
    case FieldRule::Type::List: {
      if (!value.is_array()) {
        run.wrong_type(path, type_message(rule));
        return std::nullopt;
      }
      // Item-count failures are reported, and the elements are still checked below.
      if (value.size() < rule.min_items) {
        run.fail(path, "Must have at least " + std::to_string(rule.min_items) +
                           (rule.min_items == 1 ? " item" : " items"));
      }
      if (value.size() > rule.max_items) {
        run.fail(path, "Must have at most " + std::to_string(rule.max_items) + " items");
      }
      json out = json::array();
      bool element_type_ok = true;
      for (std::size_t i = 0; i < value.size(); ++i) {
        // An element that fails only a bound still contributes its normalised value; a wrongly
        // typed one is dropped.
        auto element = check_value(*rule.element, value[i], join_path(path, i), run);
        if (!element)
          element_type_ok = false;
        else
          out.push_back(std::move(*element));
      }
      // One wrongly typed element drops the whole list from the output; the recursive wrong_type
      // has already marked the run structural.
      if (!element_type_ok) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

// A whole-value rule checks the input at the root path ""; otherwise the input must be an object
// checked against fields.
Outcome Rule::validate(const json& input) const {
  Run run;
  Outcome outcome;
  if (value) {
    auto checked = check_value(*value, input, "", run);
    // checked may be nullopt only after a wrong_type issue was added, so it is dereferenced only
    // when there are no issues.
    outcome.ok = run.issues.empty();
    if (outcome.ok) outcome.value = std::move(*checked);
    outcome.issues = std::move(run.issues);
    return outcome;
  }
  // A non-object input yields this single root issue; no field is checked.
  if (!input.is_object()) {
    outcome.issues.push_back({"", "Expected an object"});
    return outcome;
  }
  json normalised = json::object();
  json trimmed = json::object();  // fields after trimming, for the record checks
  for (const auto& field : fields) {
    auto it = input.find(field.name);
    if (it == input.end()) {
      // A missing field's fallback is validated like supplied input, so a fallback that breaks the
      // rule is reported under the field's name.
      if (field.fallback) {
        auto checked = check_value(field, *field.fallback, field.name, run);
        if (checked) {
          normalised[field.name] = *checked;
          trimmed[field.name] = std::move(*checked);
        }
      } else if (!field.optional) {
        run.structural = true;
        run.fail(field.name, "Required");
      }
      continue;
    }
    auto checked = check_value(field, *it, field.name, run);
    if (checked) {
      normalised[field.name] = *checked;
      trimmed[field.name] = std::move(*checked);
    }
  }
  // Any input key not named by a field is reported at its own path; this is not structural, so the
  // record checks still run.
  if (closed) {
    for (const auto& [key, _] : input.items()) {
      bool known = false;
      for (const auto& field : fields) known = known || field.name == key;
      if (!known) run.fail(key, "Unknown field");
    }
  }
  // Record checks see both the raw input and the checked field values, and each message they
  // return becomes a root-level issue.
  if (!run.structural) {
    for (const auto& check : record_checks) {
      if (auto message = check(input, trimmed)) run.fail("", *message);
    }
  }
  outcome.ok = run.issues.empty();
  if (outcome.ok) outcome.value = std::move(normalised);
  outcome.issues = std::move(run.issues);
  return outcome;
}

// Scans every code point, remembering the byte offset of the first non-space and the end of the
// last one; empty or all-space text gives "".
std::string js_trim(const std::string& text) {
  std::size_t i = 0, start = 0, end = 0;
  bool seen = false;
  while (i < text.size()) {
    std::size_t before = i;
    if (!is_js_space(next_code_point(text, i))) {
      if (!seen) start = before;
      seen = true;
      end = i;
    }
  }
  return seen ? text.substr(start, end - start) : std::string();
}

// Counts the bytes that are not continuation bytes (10xxxxxx), which for valid UTF-8 is the number
// of code points, e.g. "né" in 3 bytes gives 2.
std::size_t code_points(const std::string& text) {
  std::size_t count = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

bool is_email(const std::string& text) {
  auto at = text.find('@');
  // Requires exactly one '@', not at the start, so the local part is never empty before front()
  // and back() are used.
  if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos) {
    return false;
  }
  std::string_view local(text.data(), at);
  std::string_view domain(text.data() + at + 1, text.size() - at - 1);
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  for (char c : local) {
    if (!(is_ascii_letter(c) || is_digit(c) || c == '_' || c == '\'' || c == '+' || c == '-' ||
          c == '.')) {
      return false;
    }
  }
  // Labels followed by a dot, then a final label of two or more letters.
  auto last_dot = domain.rfind('.');
  if (last_dot == std::string_view::npos) return false;
  std::string_view final_label = domain.substr(last_dot + 1);
  if (final_label.size() < 2) return false;
  for (char c : final_label) {
    if (!is_ascii_letter(c)) return false;
  }
  std::string_view labels = domain.substr(0, last_dot);
  std::size_t start = 0;
  while (true) {
    auto dot = labels.find('.', start);
    std::string_view label =
        labels.substr(start, dot == std::string_view::npos ? labels.npos : dot - start);
    // Every label before the final one must be non-empty and must not begin with '-', so "a@.co",
    // "a@x..co" and "a@-x.co" all fail.
    if (label.empty() || label.front() == '-') return false;
    for (char c : label) {
      if (!(is_ascii_letter(c) || is_digit(c) || c == '-')) return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return true;
}

// Only the characters are tested, so an empty string passes.
bool is_handle_text(const std::string& text) {
  for (char c : text) {
    if (!(is_ascii_letter(c) || is_digit(c) || c == '_')) return false;
  }
  return true;
}

// Exactly six ASCII digits; leading zeros are allowed, as in "000123".
bool is_six_digits(const std::string& text) {
  if (text.size() != 6) return false;
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_date_time(const std::string& text) {
  // YYYY-MM-DDTHH:MM[:SS[.fraction]]Z
  auto digits = [&](std::size_t at, std::size_t count) {
    // Returns -1 when the text is too short or a character is not a digit, and every range check
    // below treats -1 as a failure.
    if (at + count > text.size()) return -1;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
      if (!is_digit(text[i])) return -1;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  auto is = [&](std::size_t at, char c) { return at < text.size() && text[at] == c; };
  int year = digits(0, 4), month = digits(5, 2), day = digits(8, 2);
  int hour = digits(11, 2), minute = digits(14, 2);
  // month is range-checked here, before it indexes kDays.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || !is(4, '-') || !is(7, '-') || !is(10, 'T') || !is(13, ':')) {
    return false;
  }
  // Gregorian leap years: 2000 is a leap year and 1900 is not, so February 29 passes only in leap
  // years.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > days) return false;
  // Index 16 follows HH:MM; seconds and a fractional part of at least one digit are optional.
  std::size_t i = 16;
  if (is(i, ':')) {
    int second = digits(i + 1, 2);
    if (second < 0 || second > 59) return false;
    i += 3;
    if (is(i, '.')) {
      std::size_t start = ++i;
      while (i < text.size() && is_digit(text[i])) ++i;
      if (i == start) return false;
    }
  }
  // The text must end with exactly one 'Z' right after the last part read, so numeric offsets and
  // trailing characters are rejected.
  return i + 1 == text.size() && text[i] == 'Z';
}

}  // namespace ostrel::validation
