// Maps a requested URL path to a packaged file.
#pragma once

#include <string>
#include <string_view>

#include "packaged/table.hpp"

namespace ostrel::serving {

// Decodes %XX escapes. A "%" not followed by two hex digits stays as it is.
std::string percentDecode(std::string_view text);

// The file to serve for a URL path (query and fragment are ignored): drops
// one trailing "/", percent-decodes, drops the leading "/" ("" means
// "index.html"), then tries the path, path + ".html", path + "/index.html"
// and finally "index.html". Never answers with anything outside the table;
// nullptr only when the table has no "/index.html".
const packaged::Entry* resolve(const packaged::Table& table, std::string_view urlPath);

}  // namespace ostrel::serving
