/*
 * Accepts TCP connections in a loop and gives each one an `HttpSession`, which reads requests one
 * at a time under a body limit and a 30-second deadline. Plain requests are answered by
 * `on_request`; on keep-alive the session reads again, otherwise it shuts down sending. An upgrade
 * is either refused with an HTTP response that ends the connection, or its stream moves into a
 * `Connection` whose handshake result goes to `on_connected`. All sessions share one immutable
 * handler set, and each session lives through the `shared_from_this` pointers its pending
 * callbacks hold.
 */
#include "signal/http_server.hpp"

#include <boost/asio/strand.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>

namespace ostrel::media::signal {

namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, Limits limits, std::shared_ptr<const HttpHandlers> handlers)
      : stream_(std::move(socket)), limits_(limits), handlers_(std::move(handlers)) {}

  void read_next() {
    // A fresh parser for every request, since one parser reads only one message; the body limit
    // must be set on each.
    parser_.emplace();
    parser_->body_limit(limits_.max_request_body);
    // The deadline covers reading one whole request; when it expires the read fails and the
    // connection is dropped.
    stream_.expires_after(std::chrono::seconds(30));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;  // closed, timed out or malformed: drop the connection
                       self->handle(self->parser_->release());
                     });
  }

 private:
  void handle(Request request) {
    if (beast::websocket::is_upgrade(request)) {
      auto decision = handlers_->on_upgrade(request);
      if (decision.refusal) {
        // Forces the write's completion to shut the socket down rather than read another request.
        decision.refusal->keep_alive(false);
        write(std::move(*decision.refusal));
        return;
      }
      // The stream leaves the session here, and the session ends once this call returns. The
      // `Connection` lives on through the accept callback and then through whatever `on_connected`
      // keeps; a failed handshake frees it.
      auto connection = std::make_shared<Connection>(std::move(stream_), limits_.max_message,
                                                     limits_.max_queued_bytes);
      connection->accept(
          std::move(request),
          [connection, on_connected = std::move(decision.on_connected)](bool accepted) {
            if (accepted) on_connected(connection);
          });
      return;
    }
    write(handlers_->on_request(request));
  }

  void write(Response response) {
    response.prepare_payload();
    // The response lives on the heap, held by the callback, because `async_write` needs it until
    // completion.
    auto shared = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](beast::error_code ec, std::size_t) {
                        if (ec || !shared->keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read_next();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Limits limits_;
  std::shared_ptr<const HttpHandlers> handlers_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

HttpServer::HttpServer(boost::asio::io_context& io, const tcp::endpoint& endpoint, Limits limits,
                       HttpHandlers handlers)
    : acceptor_(io, endpoint),
      limits_(limits),
      handlers_(std::make_shared<const HttpHandlers>(std::move(handlers))) {
  accept_next();
}

unsigned short HttpServer::port() const { return acceptor_.local_endpoint().port(); }

void HttpServer::stop() {
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void HttpServer::accept_next() {
  // Captures `this`, so the `HttpServer` must outlive every pending accept.
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<HttpSession>(std::move(socket), limits_, handlers_)->read_next();
    // `stop` closing the acceptor ends the loop with `operation_aborted`; any other accept error
    // loses only that one connection.
    if (ec != boost::asio::error::operation_aborted) accept_next();
  });
}

Response text_response(const Request& request, http::status status, std::string body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  // The client reads the refusal text from a page on another origin.
  response.set(http::field::access_control_allow_origin, "*");
  // Matching the request's keep-alive decides whether the session reads again after writing or
  // shuts down.
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  return response;
}

}  // namespace ostrel::media::signal
