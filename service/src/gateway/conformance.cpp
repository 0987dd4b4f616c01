/*
 * Builds the conformance-mode server: one HTTP server that mounts an echoing Engine.IO endpoint
 * and a Socket.IO gateway with reference options, and answers every other path with a JSON 404.
 * Impl owns all the parts, and start binds the port before it hands out the server. stop shuts
 * down the engine's sessions and the gateway first, then the HTTP server, which is given `done`.
 */
#include "gateway/conformance.hpp"

#include "gateway/engine_server.hpp"
#include "gateway/gateway.hpp"
#include "http/server.hpp"

namespace ostrel::gateway {

namespace {

// The Engine.IO reference server: every message goes back as it came.
class Echo final : public EngineServer::Owner {
 public:
  void on_open(EngineSession&, const http::RequestContext&) override {}
  // Echoes on the same session, keeping text as text and binary as binary.
  void on_message(EngineSession& session, std::string_view data, bool binary) override {
    session.send_message(data, binary);
  }
  void on_close(EngineSession&, std::string_view) override {}
};

// No account exists in conformance mode: "/realtime" refuses every token.
class NoAccounts final : public GatewayDelegate {
 public:
  std::optional<Identity> authenticate(std::string_view) override { return std::nullopt; }
  bool can_subscribe(const std::string&, const std::string&) override { return false; }
  void presence_changed(const std::string&, bool) override {}
};

http::ServerOptions server_options(const std::string& host, std::uint16_t port) {
  http::ServerOptions options;
  options.host = host;
  options.port = port;
  options.name = "conformance";
  return options;
}

}  // namespace

class ConformanceServer::Impl {
 public:
  Impl(boost::asio::io_context& io, const std::string& host, std::uint16_t port)
      : engine_(EngineServer::create(io, echo_, GatewayOptions::reference().engine())),
        gateway_(io, accounts_, GatewayOptions::reference()),
        server_(io, server_options(host, port),
                [](http::Request&& request, const http::RequestContext&, http::Respond respond) {
                  respond(http::json_error(404, "Not found", "NOT_FOUND", request.version()));
                }) {
    server_.mount("/engine.io/", *engine_);
    server_.mount("/socket.io/", gateway_);
  }

  // Declaration order matters: echo_ and accounts_ come before engine_ and gateway_, which take
  // references to them when constructed, and server_ comes last because its constructor body
  // mounts both.
  Echo echo_;
  NoAccounts accounts_;
  std::shared_ptr<EngineServer> engine_;
  Gateway gateway_;
  http::Server server_;
};

Result<std::unique_ptr<ConformanceServer>> ConformanceServer::start(boost::asio::io_context& io,
                                                                    const std::string& host,
                                                                    std::uint16_t port) {
  auto impl = std::make_unique<Impl>(io, host, port);
  // On a failed bind the error is returned and impl is destroyed with it.
  if (auto bound = impl->server_.listen(); !bound) return Error{bound.error()};
  return std::unique_ptr<ConformanceServer>(new ConformanceServer(std::move(impl)));
}

ConformanceServer::ConformanceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConformanceServer::~ConformanceServer() {
  // Closes the engine's sessions that are still open before Impl is destroyed.
  if (impl_) impl_->engine_->shutdown();
}

std::uint16_t ConformanceServer::port() const { return impl_->server_.port(); }

void ConformanceServer::stop(std::function<void()> done) {
  impl_->engine_->shutdown();
  impl_->gateway_.shutdown();
  impl_->server_.shutdown(std::move(done));
}

}  // namespace ostrel::gateway
