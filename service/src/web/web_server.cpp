#include "web/web_server.hpp"

#include "web/request_path.hpp"

namespace ostrel::web {

Result<std::unique_ptr<WebServer>> WebServer::create(boost::asio::io_context& io,
                                                     const std::filesystem::path& dir,
                                                     const std::filesystem::path& downloads_dir,
                                                     std::string host, std::uint16_t port) {
  auto site = WebSite::open(dir);
  if (!site) return Error{site.error()};
  std::unique_ptr<WebServer> web(
      new WebServer(std::move(*site), Downloads(downloads_dir)));  // private constructor
  http::ServerOptions options;
  options.host = std::move(host);
  options.port = port;
  options.name = "web";
  // Browsers send no bodies here; a small cap refuses anything else early.
  options.body_limit = 16 * 1024;
  WebSite* served = &web->site_;
  const Downloads* downloads = &web->downloads_;
  web->server_ = std::make_unique<http::Server>(
      io, std::move(options),
      [served, downloads](http::Request&& request, const http::RequestContext& context,
                          http::Respond respond) {
        // The path as the site reads it (escapes decoded), so that no spelling
        // of /downloads/ reaches the interface's files instead.
        const std::string_view target(request.target().data(), request.target().size());
        if (auto relative = relative_path(target)) {
          if (auto name = download_name(*relative)) {
            downloads->serve(request, *name, context, respond);
            return;
          }
        }
        respond(served->respond(request));
      });
  return web;
}

}  // namespace ostrel::web
