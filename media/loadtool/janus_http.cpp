/*
 * Speaks the Janus HTTP API for the load tool. Every call goes through request, which opens a new
 * TCP connection per exchange, writes one JSON request, reads the answer and passes the parsed
 * JSON to a callback. open must succeed before attach or send, since their paths are built from
 * session_. A successful open starts a long poll that hands events to handlers_ by sender and
 * reissues itself until close. Transport errors go to on_error_ unless the session has been
 * closed.
 */
#include "janus_http.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostrel::media::load {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

// The io_context is held by reference and must outlive the session; because every call uses
// shared_from_this, the object must be owned by a shared_ptr before any method runs.
JanusSession::JanusSession(boost::asio::io_context& io, std::string host, unsigned short port,
                           std::function<void(std::string)> on_error)
    : io_(io), host_(std::move(host)), port_(port), on_error_(std::move(on_error)) {}

void JanusSession::request(const std::string& method, const std::string& target,
                           const std::string& body, Reply reply) {
  // The stream, messages and buffer live in one shared object captured by every handler, so they
  // stay alive until the last callback of the exchange.
  struct Exchange {
    explicit Exchange(boost::asio::io_context& io) : stream(io) {}
    beast::tcp_stream stream;
    http::request<http::string_body> request;
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
  };
  auto x = std::make_shared<Exchange>(io_);
  // Any method other than "GET" is sent as POST.
  x->request.method(method == "GET" ? http::verb::get : http::verb::post);
  x->request.target(target);
  x->request.set(http::field::host, host_);
  x->request.set(http::field::content_type, "application/json");
  x->request.body() = body;
  x->request.prepare_payload();
  // make_address needs an IP literal; a host name makes it throw.
  const tcp::endpoint endpoint(boost::asio::ip::make_address(host_), port_);
  auto self = shared_from_this();
  // self keeps the session alive; after close the error is dropped, which silences a poll or
  // destroy that fails once the session is gone.
  const auto failed = [self, target](const std::string& what, beast::error_code ec) {
    if (!self->closed_) self->on_error_("janus " + target + ": " + what + ": " + ec.message());
  };
  x->stream.async_connect(endpoint, [x, reply, failed](beast::error_code ec) {
    if (ec) return failed("connect", ec);
    http::async_write(x->stream, x->request, [x, reply, failed](beast::error_code ec, std::size_t) {
      if (ec) return failed("write", ec);
      http::async_read(
          x->stream, x->buffer, x->response, [x, reply, failed](beast::error_code ec, std::size_t) {
            if (ec) return failed("read", ec);
            beast::error_code ignored;
            // The shutdown error is ignored because the answer is already read.
            x->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
            // Parsing without exceptions turns a non-JSON body into a discarded value, which
            // callbacks reject through is_object or is_array.
            const auto json = nlohmann::json::parse(x->response.body(), nullptr, false);
            // reply may be empty, as close passes none.
            if (reply) reply(json);
          });
    });
  });
}

void JanusSession::open(std::function<void()> ready) {
  const nlohmann::json create = {{"janus", "create"}, {"transaction", "create"}};
  request("POST", "/janus", create.dump(), [self = shared_from_this(), ready](const auto& reply) {
    if (!reply.is_object() || reply.value("janus", "") != "success") {
      return self->on_error_("janus: no session: " + reply.dump());
    }
    // Polling starts before ready, so events for the first attach are already being fetched.
    self->session_ = reply["data"]["id"].template get<std::uint64_t>();
    self->poll();
    ready();
  });
}

void JanusSession::attach(const std::string& plugin,
                          std::function<void(std::uint64_t handle)> attached) {
  // Transaction ids come from one counter shared by attach and send, each message taking the next
  // number.
  const nlohmann::json message = {{"janus", "attach"},
                                  {"plugin", plugin},
                                  {"transaction", std::to_string(next_transaction_++)}};
  request("POST", "/janus/" + std::to_string(session_), message.dump(),
          [self = shared_from_this(), attached](const auto& reply) {
            if (!reply.is_object() || reply.value("janus", "") != "success") {
              return self->on_error_("janus: attach refused: " + reply.dump());
            }
            attached(reply["data"]["id"].template get<std::uint64_t>());
          });
}

void JanusSession::send(std::uint64_t handle, nlohmann::json message, Reply reply) {
  // message is taken by value so the transaction can be added without touching the caller's
  // object.
  message["transaction"] = std::to_string(next_transaction_++);
  request("POST", "/janus/" + std::to_string(session_) + "/" + std::to_string(handle),
          message.dump(), std::move(reply));
}

void JanusSession::poll() {
  if (closed_) return;
  // maxev=20 asks for up to 20 events per answer, which may come as an array or as a single
  // object.
  request("GET", "/janus/" + std::to_string(session_) + "?maxev=20", "",
          [self = shared_from_this()](const nlohmann::json& reply) {
            const auto deliver = [&](const nlohmann::json& event) {
              if (!event.is_object() || !event.contains("sender")) return;
              // Non-objects, events without a sender and senders with no registered handler are
              // dropped.
              const auto it = self->handlers_.find(event["sender"].get<std::uint64_t>());
              if (it != self->handlers_.end()) it->second(event);
            };
            if (reply.is_array()) {
              for (const auto& event : reply) deliver(event);
            } else {
              deliver(reply);
            }
            // Polling resumes after every answer, even a non-JSON one; a transport failure ends
            // the loop, since that path never reaches this call.
            self->poll();
          });
}

void JanusSession::close() {
  // A session_ of 0 is taken as no session, so close does nothing before open has succeeded, or
  // when called a second time.
  if (closed_ || session_ == 0) return;
  const nlohmann::json destroy = {{"janus", "destroy"}, {"transaction", "destroy"}};
  request("POST", "/janus/" + std::to_string(session_), destroy.dump(), {});
  // Set after the destroy is issued; it stops the poll loop from reissuing and silences errors
  // from exchanges still in flight, the destroy included.
  closed_ = true;
}

}  // namespace ostrel::media::load
