// Content types of packaged files, chosen from the file name's extension.
#pragma once

#include <string_view>

namespace ostrel::packaged {

std::string_view contentTypeFor(std::string_view path);

// True for files the engine runs as scripts (their hashes are allowed by the policy).
bool isScriptFile(std::string_view path);
bool isHtmlFile(std::string_view path);

}  // namespace ostrel::packaged
