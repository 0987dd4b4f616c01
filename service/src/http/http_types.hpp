// The seam between the HTTP server and the parts of the service that answer
// requests. Everything runs on one io_context thread: handlers never block on
// each other and need no locks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;

// Answers one request. Must be called exactly once; may be called later
// (long-polling), after the handler has returned.
using Respond = std::function<void(Response&&)>;

struct RequestContext {
  std::string remote_address;  // client IP, for rate limits and logs
};

// A part of the service that owns a path prefix (the realtime gateway owns
// "/socket.io/"). The server adds CORS headers and keep-alive handling to
// whatever it answers.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void handle(Request&& request, const RequestContext& context, Respond respond) = 0;
  // A WebSocket upgrade request: the endpoint takes the connection over.
  virtual void upgrade(beast::tcp_stream&& stream, Request&& request,
                       const RequestContext& context) = 0;
};

}  // namespace ostrel::http
