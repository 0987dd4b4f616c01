// The web origin's listener: serves the built interface to browsers on a port
// of its own, beside the API.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "http/server.hpp"
#include "web/downloads.hpp"
#include "web/web_site.hpp"

namespace ostrel::web {

class WebServer {
 public:
  // Fails when `dir` is not a readable directory. The packages under
  // /downloads/ come from `downloads_dir`, which may appear later.
  static Result<std::unique_ptr<WebServer>> create(boost::asio::io_context& io,
                                                   const std::filesystem::path& dir,
                                                   const std::filesystem::path& downloads_dir,
                                                   std::string host, std::uint16_t port);

  // Binds and starts accepting; yields the bound port.
  Result<std::uint16_t> listen() { return server_->listen(); }
  void shutdown(std::function<void()> done) { server_->shutdown(std::move(done)); }

 private:
  WebServer(WebSite site, Downloads downloads)
      : site_(std::move(site)), downloads_(std::move(downloads)) {}

  WebSite site_;
  Downloads downloads_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace ostrel::web
