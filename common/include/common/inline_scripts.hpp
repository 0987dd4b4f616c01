// Finds the inline scripts of an HTML page and computes the policy's hash
// sources for script texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::packaged {

// The texts between each opening <script> tag without a src attribute and
// its closing tag, in document order. Line breaks are normalised the way the
// HTML parser does (CR LF and lone CR become LF), because the engine hashes
// the parsed text.
std::vector<std::string> inlineScripts(std::string_view html);

// "'sha256-<base64 of SHA-256(text)>'" as written in a script-src directive.
std::string scriptHashSource(std::string_view text);

}  // namespace ostrel::packaged
