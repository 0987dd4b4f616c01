// Turns the target of a browser's request into a file path inside the served
// directory, refusing anything that could name a file outside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::web {

// The path relative to the served directory that a request target asks for:
// query and fragment are ignored, one trailing "/" is dropped, %XX escapes
// are decoded and the leading "/" removed; "" becomes "index.html".
// Fails (a bad request) for a target that is not an absolute path, a
// malformed escape, a NUL byte or a ".." segment.
Result<std::string> relative_path(std::string_view target);

// The files that may answer a relative path, in order: the path itself, the
// path with ".html", the path's "index.html". "app" -> "app", "app.html",
// "app/index.html".
std::vector<std::string> candidate_files(const std::string& relative);

}  // namespace ostrel::web
