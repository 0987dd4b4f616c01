// The seam between the HTTP server and the parts of the service that answer
// requests. Everything runs on one io_context thread: handlers never block on
// each other and need no locks.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ostrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

using Request = bhttp::request<bhttp::string_body>;
using RequestHead = bhttp::request_header<>;
using Response = bhttp::response<bhttp::string_body>;
// An answer whose body is read from a file piece by piece while it is sent.
using FileResponse = bhttp::response<bhttp::file_body>;

// Answers one request. Must be called exactly once; may be called later
// (long-polling), after the handler has returned.
using Respond = std::function<void(Response&&)>;

struct RequestContext {
  RequestContext() = default;
  RequestContext(std::string remote) : remote_address(std::move(remote)) {}

  std::string remote_address;    // client IP, for rate limits and logs
  bool remote_loopback = false;  // the client is on this machine
  std::uint16_t local_port = 0;  // the port the request came in on
  // Where the body is when the server wrote it to a file instead of memory
  // (see ServerOptions::head_check); the handler may move the file away,
  // else it is removed once the request is answered.
  std::filesystem::path body_file;
  // Answers with a file instead of `respond`; set by the HTTP server.
  std::function<void(FileResponse&&)> respond_file;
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
