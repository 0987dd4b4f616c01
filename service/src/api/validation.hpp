// A small declarative validator for request bodies, query parameters and
// gateway payloads. A rule takes a JSON value and yields the normalised value
// (trimmed, lower-cased, defaults filled in) or every failure with its path.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::validation {

using nlohmann::json;

struct Issue {
  std::string path;  // "" for the whole value; "field" or "field.3" otherwise
  std::string message;
};

struct Outcome {
  bool ok = false;
  json value;  // the normalised value when ok
  std::vector<Issue> issues;
};

// A check of a text after trimming: returns whether it passes.
struct TextCheck {
  std::function<bool(const std::string&)> passes;
  std::string message;
};

struct FieldRule {
  enum class Type { Text, Integer, Boolean, Enum, List };

  std::string name;
  Type type = Type::Text;
  bool optional = false;
  bool nullable = false;
  std::optional<json> fallback;  // fills an absent field

  // Text
  bool trim = false;
  bool strip_at = false;  // one leading "@" after trimming, then trimmed again
  std::size_t min_length = 0;
  std::size_t max_length = std::numeric_limits<std::size_t>::max();
  std::vector<TextCheck> checks;
  bool lower = false;

  // Integer
  std::int64_t min = std::numeric_limits<std::int64_t>::min();
  std::int64_t max = std::numeric_limits<std::int64_t>::max();
  bool from_text = false;  // query parameters: "12" is 12

  // Enum
  std::vector<std::string> values;

  // List
  std::shared_ptr<FieldRule> element;
  std::size_t min_items = 0;
  std::size_t max_items = std::numeric_limits<std::size_t>::max();
};

// A check of the whole record after its fields; nullopt passes. `input` is the
// original object, `fields` the fields after trimming (also those that failed
// a bound or format).
using RecordCheck =
    std::function<std::optional<std::string>(const json& input, const json& fields)>;

struct Rule {
  std::string name;
  // A record rule has fields; a value rule (idSchema, handleSchema, ...) has one
  // field rule for the whole value in `value`.
  std::vector<FieldRule> fields;
  std::optional<FieldRule> value;
  bool closed = true;
  std::vector<RecordCheck> record_checks;

  Outcome validate(const json& input) const;
};

// Text helpers shared with the rules and the service.
std::string js_trim(const std::string& text);      // as String.prototype.trim
std::size_t code_points(const std::string& text);  // length in Unicode characters
bool is_email(const std::string& text);
bool is_handle_text(const std::string& text);  // ASCII letters, digits, underscore
bool is_date_time(const std::string& text);
bool is_six_digits(const std::string& text);

}  // namespace ostrel::validation
