// Desktop releases from a folder, one sub-folder per version:
//
//   DIR/<version>/Ostrel-Linux-x86_64.tar.gz
//   DIR/<version>/Ostrel-Linux-x86_64.tar.gz.minisig
//   DIR/<version>/notes.md
//
// GET /v1/releases/velkan/{target}/{arch}/{current_version} answers the
// newest release newer than current_version that has a package and its
// signature for that target and architecture (200, a release record), or 204;
// GET /v1/releases/files/{version}/{file} serves the files. The folder is read
// on every request, so a release appears as soon as its files are there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_types.hpp"

namespace ostrel::releases {

// The package file of a target and architecture ("Ostrel-Linux-x86_64.tar.gz"),
// or nullopt when none is made for them.
std::optional<std::string> package_name(std::string_view target, std::string_view arch);

class ReleaseEndpoint final : public http::Endpoint {
 public:
  static constexpr std::string_view kPrefix = "/v1/releases/";

  explicit ReleaseEndpoint(std::filesystem::path dir) : dir_(std::move(dir)) {}

  void handle(http::Request&& request, const http::RequestContext& context,
              http::Respond respond) override;
  void upgrade(http::beast::tcp_stream&& stream, http::Request&& request,
               const http::RequestContext& context) override;

  // The answer to one request; exposed for tests that need no sockets.
  http::Response answer(const http::Request& request) const;

 private:
  http::Response latest(const http::Request& request, std::string_view target,
                        std::string_view arch, std::string_view current) const;
  http::Response file(const http::Request& request, std::string_view version,
                      std::string_view name) const;

  std::filesystem::path dir_;
};

}  // namespace ostrel::releases
