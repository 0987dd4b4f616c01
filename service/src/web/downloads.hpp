// The desktop packages under /downloads/ on the web origin: the files lying
// directly in one directory (dist/ of a checkout), sent as attachments. Only
// plain file names are looked up, so nothing outside that directory, not
// even its subdirectories, can be named.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace ostrel::web {

inline constexpr std::string_view kDownloadsPrefix = "downloads/";

// The file name a relative request path asks for under /downloads/, or
// nullopt when the path is not under it. An empty name (the bare prefix) or
// one outside the safe set (a "/", a leading ".", spaces, quotes, ...) comes
// back as "" and names nothing.
std::optional<std::string> download_name(std::string_view relative);

// The content type of a package by its name.
std::string_view download_content_type(std::string_view name);

class Downloads {
 public:
  // The directory need not exist yet: it is looked at on every request, so
  // packages made after the start are served.
  explicit Downloads(std::filesystem::path dir) : dir_(std::move(dir)) {}

  // Answers GET and HEAD of `name` through `context.respond_file` (the body
  // is read from the disk while it is sent) or `respond`.
  void serve(const http::Request& request, const std::string& name,
             const http::RequestContext& context, const http::Respond& respond) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace ostrel::web
