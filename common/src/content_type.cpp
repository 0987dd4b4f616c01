/*
 * Maps a path's extension to a content type by a case-sensitive linear lookup in a fixed table,
 * falling back to application/octet-stream. The same extension decides whether a path is a script
 * or an HTML file. All three functions share extensionOf, so "app.min.js" yields "js", while a
 * name with no dot, or a dot only in a directory, yields an empty extension.
 */
#include "common/content_type.hpp"

#include <array>
#include <utility>

namespace ostrel::packaged {
namespace {

// Only the last path segment is searched for a dot, so "a.b/c" has no extension. A trailing dot
// gives an empty extension and ".hidden" gives "hidden".
std::string_view extensionOf(std::string_view path) {
  const auto slash = path.find_last_of('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot + 1);
}

// Extensions compare exactly, so upper-case ones such as "PNG" miss the table and get the default
// type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"webmanifest", "application/manifest+json"},
    {"txt", "text/plain; charset=utf-8"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},
    {"wav", "audio/wav"},
}};

}  // namespace

std::string_view contentTypeFor(std::string_view path) {
  const auto ext = extensionOf(path);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return "application/octet-stream";
}

bool isScriptFile(std::string_view path) {
  const auto ext = extensionOf(path);
  return ext == "js" || ext == "mjs";
}

bool isHtmlFile(std::string_view path) { return extensionOf(path) == "html"; }

}  // namespace ostrel::packaged
