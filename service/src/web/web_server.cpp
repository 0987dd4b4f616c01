#include "web/web_server.hpp"

namespace ostrel::web {

Result<std::unique_ptr<WebServer>> WebServer::create(boost::asio::io_context& io,
                                                     const std::filesystem::path& dir,
                                                     std::string host, std::uint16_t port) {
  auto site = WebSite::open(dir);
  if (!site) return Error{site.error()};
  std::unique_ptr<WebServer> web(new WebServer(std::move(*site)));  // private constructor
  http::ServerOptions options;
  options.host = std::move(host);
  options.port = port;
  options.name = "web";
  // Browsers send no bodies here; a small cap refuses anything else early.
  options.body_limit = 16 * 1024;
  WebSite* served = &web->site_;
  web->server_ = std::make_unique<http::Server>(
      io, std::move(options),
      [served](http::Request&& request, const http::RequestContext&, http::Respond respond) {
        respond(served->respond(request));
      });
  return web;
}

}  // namespace ostrel::web
