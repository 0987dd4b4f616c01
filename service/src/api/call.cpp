/*
 * Implements Call's request accessors. body() parses the request text lazily, once, and caches it
 * in body_. Before parsing, a bracket-depth scan refuses over-nested documents. header() returns a
 * view into the request's own field storage. cookie() walks the Cookie header fields, splitting
 * them into name=value pairs.
 */
#include "api/call.hpp"

namespace ostrel::api {

namespace {

// Deeper documents than any request needs are refused before parsing.
constexpr int kMaxDepth = 32;

// Counts open brackets outside string literals and stops at the first one past kMaxDepth, so 33
// '[' in a row returns true. Inside a string, a backslash skips the next character, so an escaped
// quote does not end the string. Closing brackets only decrement; deciding whether the text is
// valid JSON is left to the parser.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

}  // namespace

const json& Call::body() {
  // Only a successful parse is cached, so a bad body throws again on every call.
  if (body_) return *body_;
  const std::string& text = request.body();
  // An empty or whitespace-only body becomes an empty object, not an error.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    body_ = json::object();
    return *body_;
  }
  if (too_deep(text)) throw ApiError{400, "The request body is nested too deeply", "INVALID_JSON"};
  // No callback and exceptions off: invalid text yields a discarded value instead of throwing.
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded())
    throw ApiError{400, "The request body is not valid JSON", "INVALID_JSON"};
  body_ = std::move(parsed);
  return *body_;
}

// Returns an empty view when the field is absent. The view stays valid only while the request
// does.
std::string_view Call::header(std::string_view name) const {
  auto it = request.find(boost::beast::string_view(name.data(), name.size()));
  if (it == request.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

std::string Call::user_agent() const {
  std::string agent(header("user-agent"));
  if (agent.size() > 512) agent.resize(512);
  return agent;
}

// Cookie names are compared exactly, and the first match wins: for "a=1; sid=xyz", name "sid"
// gives "xyz". Pieces without '=' are skipped.
std::optional<std::string> Call::cookie(std::string_view name) const {
  for (auto it = request.find(http::bhttp::field::cookie);
       it != request.end() && it->name() == http::bhttp::field::cookie; ++it) {
    std::string_view header(it->value().data(), it->value().size());
    std::size_t start = 0;
    while (start < header.size()) {
      auto semi = header.find(';', start);
      auto pair = header.substr(start, semi == std::string_view::npos ? header.npos : semi - start);
      while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
      auto eq = pair.find('=');
      if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
        return std::string(pair.substr(eq + 1));
      }
      if (semi == std::string_view::npos) break;
      start = semi + 1;
    }
  }
  return std::nullopt;
}

}  // namespace ostrel::api
