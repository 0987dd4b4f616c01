/*
 * Percent-decodes URL text and splits paths and query strings for the router. A malformed escape
 * is kept as literal text, and the caller is told through an optional flag. split_path uses that
 * flag to mark the whole path invalid, while parse_query ignores it.
 */
#include "http/router.hpp"

namespace ostrel::http {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text, bool plus_is_space, bool* valid) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // A '%' without two hex digits after it, such as "%4" at the end or "%zz", is copied as is
      // and marks the text invalid. The characters after it are then read normally.
      int high = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
      int low = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
      if (high < 0 || low < 0) {
        if (valid) *valid = false;
        out.push_back(c);
        continue;
      }
      // Two digits give one byte: "%2F" is 2*16+15 = 47, a '/'. Paths are split before decoding,
      // so such a slash stays inside its segment.
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

SplitPath split_path(std::string_view path) {
  SplitPath result;
  if (path.empty() || path.front() != '/') {
    result.valid = false;
    return result;
  }
  // Empty segments are kept: "/a//b/" gives "a", "", "b", "", and "/" gives one empty segment.
  std::size_t start = 1;
  while (true) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    bool valid = true;
    result.segments.push_back(percent_decode(segment, false, &valid));
    if (!valid) result.valid = false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return result;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start < query.size()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? query.npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string key = percent_decode(pair.substr(0, eq), true);
      std::string value =
          eq == std::string_view::npos ? std::string() : percent_decode(pair.substr(eq + 1), true);
      // emplace leaves an existing key alone, so the first of repeated keys wins. A pair without
      // '=' maps to an empty value.
      out.emplace(std::move(key), std::move(value));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

}  // namespace ostrel::http
