#include "web/request_path.hpp"

namespace ostrel::web {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int hi = i + 2 < text.size() ? hex_value(text[i + 1]) : -1;
    const int lo = i + 2 < text.size() ? hex_value(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) return Error{"malformed percent-encoding"};
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool has_parent_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Result<std::string> relative_path(std::string_view target) {
  if (target.empty() || target.front() != '/') return Error{"the target is not an absolute path"};
  if (const auto end = target.find_first_of("?#"); end != std::string_view::npos) {
    target = target.substr(0, end);
  }
  if (target.back() == '/') target.remove_suffix(1);
  auto decoded = percent_decode(target);
  if (!decoded) return decoded;
  std::string path = std::move(*decoded);
  if (path.find('\0') != std::string::npos) return Error{"NUL in the path"};
  if (has_parent_segment(path)) return Error{"\"..\" in the path"};
  // Every leading "/" goes ("//x" and "/%2Fx" too): the result is always
  // relative, so joining it to the served directory stays inside it.
  const auto first = path.find_first_not_of('/');
  path.erase(0, first == std::string::npos ? path.size() : first);
  if (path.empty()) return std::string("index.html");
  return path;
}

std::vector<std::string> candidate_files(const std::string& relative) {
  return {relative, relative + ".html", relative + "/index.html"};
}

}  // namespace ostrel::web
