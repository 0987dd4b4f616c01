// Answers a browser's requests for the built interface: GET and HEAD of the
// served directory's files with their content types, cache rules and entity
// tags, and for every HTML page the page policy as a Content-Security-Policy
// header with a fresh nonce.
#pragma once

#include <filesystem>

#include "common/policy.hpp"
#include "common/result.hpp"
#include "http/http_types.hpp"
#include "web/web_files.hpp"

namespace ostrel::web {

class WebSite {
 public:
  static Result<WebSite> open(const std::filesystem::path& dir);

  http::Response respond(const http::Request& request);

 private:
  explicit WebSite(WebFiles files);

  http::Response file_answer(const http::Request& request, const WebFile& file,
                             http::bhttp::status status);

  WebFiles files_;
  policy::Origins origins_;
};

}  // namespace ostrel::web
