/*
 * Maps a request target to a path relative to the served directory and lists the file names that
 * may answer it. The ".." check runs after decoding, so an escaped form such as "%2E%2E" is caught
 * too.
 */
#include "web/request_path.hpp"

#include "http/router.hpp"

namespace ostrel::web {
namespace {

// Visits every "/"-separated segment, including an empty last one: "a/../b" holds a parent
// segment, while "a..b" and "..." do not.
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
  // The cut happens before decoding, so an escaped "%3F" stays part of the path.
  if (const auto end = target.find_first_of("?#"); end != std::string_view::npos) {
    target = target.substr(0, end);
  }
  // The target starts with "/" and the cut is never at position 0, so it is not empty here; "/"
  // alone becomes "" and then "index.html".
  if (target.back() == '/') target.remove_suffix(1);
  bool well_formed = true;
  std::string path = http::percent_decode(target, /*plus_is_space=*/false, &well_formed);
  if (!well_formed) return Error{"malformed percent-encoding"};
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
