/*
 * Turns a URL path into a packaged entry by decoding it and trying a fixed list of exact keys,
 * with the root page as the last resort.
 */
#include "serving/resolve.hpp"

#include <array>

namespace ostrel::serving {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' needs two following characters, so in "a%4" it is copied as it is; decoded bytes are
    // not decoded again, so "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

const packaged::Entry* resolve(const packaged::Table& table, std::string_view urlPath) {
  if (const auto end = urlPath.find_first_of("?#"); end != std::string_view::npos) {
    urlPath = urlPath.substr(0, end);
  }
  if (!urlPath.empty() && urlPath.back() == '/') urlPath.remove_suffix(1);
  std::string path = percentDecode(urlPath);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";

  const std::string key = "/" + path;
  // Example: "/login/?next=1" becomes "login", so "/login", "/login.html" and "/login/index.html"
  // are tried in that order.
  const std::array<std::string, 3> candidates{key, key + ".html", key + "/index.html"};
  for (const auto& candidate : candidates) {
    if (const auto* entry = packaged::find(table, candidate)) return entry;
  }
  return packaged::find(table, "/index.html");
}

}  // namespace ostrel::serving
