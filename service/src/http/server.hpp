// The HTTP/1.1 server: keep-alive connections on one io_context thread, a
// capped request body, CORS for the allowed origins only, and hand-over of
// "/socket.io/" requests (polling and WebSocket upgrades) to the gateway.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "http/http_types.hpp"

namespace ostrel::http {

using Handler = std::function<void(Request&&, const RequestContext&, Respond)>;

// What to do with a request's body, decided from its head alone.
struct HeadDecision {
  std::optional<Response> refuse;  // answered at once, the body left unread
  bool to_file = false;            // the body goes to a file, not to memory
};
using HeadCheck = std::function<HeadDecision(const RequestHead&)>;

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::size_t body_limit = 1024 * 1024;
  std::vector<std::string> allowed_origins;
  std::string name = "api";  // for log lines
  // Open connections at most; one more is closed as soon as it is accepted, so
  // that a flood of idle connections cannot take every file descriptor.
  std::size_t max_connections = 1024;
  // Looks at every request's head before its body is read; bodies sent to a
  // file are written in `spool_dir` and may be as large as `file_body_limit`.
  HeadCheck head_check;
  std::filesystem::path spool_dir;
  std::uint64_t file_body_limit = 0;
};

class Session;

class Server {
 public:
  Server(boost::asio::io_context& io, ServerOptions options, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Requests whose target starts with the prefix go to the endpoint.
  void mount(std::string prefix, Endpoint& endpoint);
  // Binds and starts accepting; yields the bound port.
  Result<std::uint16_t> listen();
  // Stops accepting and closes idle connections; connections with a request in
  // flight close once it is answered. `done` runs when none is left.
  void shutdown(std::function<void()> done);

  std::uint16_t port() const { return bound_port_; }

  // Used by connections.
  bool origin_allowed(std::string_view origin) const;
  void add_cors_headers(const Request& request, bhttp::fields& response) const;
  bool shutting_down() const { return registry_->shutting_down; }
  std::size_t body_limit() const { return options_.body_limit; }
  const ServerOptions& options() const { return options_; }
  const Handler& handler() const { return handler_; }
  Endpoint* endpoint_for(std::string_view target) const;
  // Open connections; shared with them so that a connection that outlives the
  // server (its handler still queued in the io_context) can detach safely.
  struct Registry {
    std::unordered_set<Session*> sessions;
    bool shutting_down = false;
    std::function<void()> on_drained;
    boost::asio::io_context* io = nullptr;
    void detach(Session* session);
  };
  const std::shared_ptr<Registry>& registry() const { return registry_; }

 private:
  void accept();
  // After a failed accept (no descriptor left, ...) the next one waits a
  // little, growing up to a second, instead of failing again at once.
  void accept_later();

  boost::asio::io_context& io_;
  ServerOptions options_;
  Handler handler_;
  std::vector<std::pair<std::string, Endpoint*>> mounts_;
  tcp::acceptor acceptor_;
  boost::asio::steady_timer accept_retry_;
  std::chrono::milliseconds accept_backoff_{0};
  std::uint16_t bound_port_ = 0;
  std::shared_ptr<Registry> registry_;
};

// A JSON error answer {message, code}.
Response json_error(unsigned status, std::string_view message, std::string_view code,
                    unsigned version = 11);

}  // namespace ostrel::http
