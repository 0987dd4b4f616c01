// The media port's listener: plain HTTP requests (token validation, the
// RoomService API) and WebSocket upgrades for signalling, one small session
// object per TCP connection, all on the server's io thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "signal/connection.hpp"

namespace ostrel::media::signal {

struct Limits {
  std::size_t max_request_body = 1 << 20;
  std::size_t max_message = 64 * 1024;
  std::size_t max_queued_bytes = 4 << 20;
};

struct HttpHandlers {
  // Answers every request that is not a WebSocket upgrade.
  std::function<Response(const Request&)> on_request;
  // Decides an upgrade: a refusal is written as the HTTP response; otherwise
  // `on_connected` receives the accepted connection.
  struct UpgradeDecision {
    std::optional<Response> refusal;
    std::function<void(std::shared_ptr<Connection>)> on_connected;
  };
  std::function<UpgradeDecision(const Request&)> on_upgrade;
};

class HttpServer {
 public:
  HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& endpoint,
             Limits limits, HttpHandlers handlers);
  unsigned short port() const;
  // Stops accepting connections; those already accepted go on.
  void stop();

 private:
  void accept_next();

  boost::asio::ip::tcp::acceptor acceptor_;
  Limits limits_;
  std::shared_ptr<const HttpHandlers> handlers_;
};

// A plain-text response with the given status.
Response text_response(const Request& request, beast::http::status status, std::string body);

}  // namespace ostrel::media::signal
