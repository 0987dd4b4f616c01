#include "http/server.hpp"

#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/log.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(75);
constexpr std::size_t kHeaderLimit = 16 * 1024;
// How long, and how much, a refused request's unread body is still read and
// dropped before its connection closes.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

}  // namespace

Response json_error(unsigned status, std::string_view message, std::string_view code,
                    unsigned version) {
  Response response{static_cast<bhttp::status>(status), version};
  response.set(bhttp::field::content_type, "application/json; charset=utf-8");
  response.body() = nlohmann::json{{"message", message}, {"code", code}}.dump();
  return response;
}

// One client connection: reads a request, hands it to the handler or the
// mounted endpoint, writes the answer, and reads the next one (keep-alive).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket&& socket)
      : server_(server), registry_(server.registry()), stream_(std::move(socket)) {
    boost::system::error_code ec;
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) context_.remote_address = endpoint.address().to_string();
    registry_->sessions.insert(this);
  }
  ~Session() { registry_->detach(this); }

  void start() { read(); }

  // Closes the connection now when it waits for a request; otherwise after
  // the answer in flight.
  void close_when_idle() {
    if (!busy_) {
      boost::system::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      stream_.close();
    }
  }

 private:
  void read() {
    busy_ = false;
    if (server_.shutting_down()) {
      close();
      return;
    }
    parser_.emplace();
    parser_->body_limit(server_.body_limit());
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == bhttp::error::body_limit) {
      busy_ = true;
      Request head;
      head.version(parser_->get().version());
      head.set(bhttp::field::origin, parser_->get()[bhttp::field::origin]);
      write(head,
            json_error(413, "The request body is too large", "PAYLOAD_TOO_LARGE",
                       parser_->get().version()),
            false, Unread::Linger);
      return;
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      close();
      return;
    }
    if (ec) {
      busy_ = true;
      Request head;
      write(head, json_error(400, "Malformed HTTP request", "BAD_REQUEST"), false, Unread::Linger);
      return;
    }
    busy_ = true;
    Request request = parser_->release();
    std::string_view target(request.target().data(), request.target().size());
    Endpoint* endpoint = server_.endpoint_for(target);

    if (endpoint && beast::websocket::is_upgrade(request)) {
      if (server_.shutting_down()) {
        write(request, json_error(503, "The service is shutting down", "SHUTTING_DOWN"), false);
        return;
      }
      stream_.expires_never();
      endpoint->upgrade(std::move(stream_), std::move(request), context_);
      return;  // the endpoint owns the connection now
    }

    auto request_head = std::make_shared<Request>();
    request_head->version(request.version());
    // By its text: setting an unknown method by its enum value throws.
    request_head->method_string(request.method_string());
    request_head->keep_alive(request.keep_alive());
    if (auto origin = request.find(bhttp::field::origin); origin != request.end()) {
      request_head->set(bhttp::field::origin, origin->value());
    }
    if (auto h = request.find("access-control-request-headers"); h != request.end()) {
      request_head->set("access-control-request-headers", h->value());
    }
    if (auto h = request.find("access-control-request-private-network"); h != request.end()) {
      request_head->set("access-control-request-private-network", h->value());
    }

    if (request.method() == bhttp::verb::options &&
        request.find("access-control-request-method") != request.end()) {
      write(*request_head, preflight(*request_head), request.keep_alive());
      return;
    }

    // The answer may come later (long-polling); it must be given exactly once.
    auto answered = std::make_shared<bool>(false);
    Respond respond = [self = shared_from_this(), request_head, answered](Response&& response) {
      if (*answered) return;
      *answered = true;
      self->write(*request_head, std::move(response), request_head->keep_alive());
    };
    if (endpoint) {
      endpoint->handle(std::move(request), context_, std::move(respond));
    } else {
      server_.handler()(std::move(request), context_, std::move(respond));
    }
  }

  Response preflight(const Request& request) {
    Response response{bhttp::status::no_content, request.version()};
    auto origin_value = request[bhttp::field::origin];
    std::string_view origin(origin_value.data(), origin_value.size());
    if (server_.origin_allowed(origin)) {
      response.set(bhttp::field::access_control_allow_methods,
                   "GET, POST, PUT, PATCH, DELETE, OPTIONS");
      auto asked = request["access-control-request-headers"];
      response.set(bhttp::field::access_control_allow_headers,
                   asked.empty() ? "authorization, content-type" : asked);
      response.set(bhttp::field::access_control_max_age, "600");
      if (request["access-control-request-private-network"] == "true") {
        response.set("Access-Control-Allow-Private-Network", "true");
      }
    }
    return response;
  }

  // Whether the client may still be sending a request the answer refused.
  enum class Unread { None, Linger };

  void write(const Request& request, Response&& response, bool keep_alive,
             Unread unread = Unread::None) {
    server_.add_cors_headers(request, response);
    response.keep_alive(keep_alive && !server_.shutting_down());
    const bool bodiless = response.result() == bhttp::status::no_content ||
                          response.result() == bhttp::status::not_modified;
    if (request.method() == bhttp::verb::head) {
      // No body follows a HEAD answer; its length is the one a GET would have
      // when the handler gave it.
      if (!bodiless && response.find(bhttp::field::content_length) == response.end()) {
        response.content_length(response.body().size());
      }
      response.body().clear();
    } else if (!bodiless) {
      response.prepare_payload();
    }
    auto message = std::make_shared<Response>(std::move(response));
    stream_.expires_after(kIdleTimeout);
    bhttp::async_write(
        stream_, *message,
        [self = shared_from_this(), message, unread](beast::error_code ec, std::size_t) {
          if (!ec && unread == Unread::Linger) {
            self->linger_then_close();
            return;
          }
          if (ec || !message->keep_alive()) {
            self->close();
            return;
          }
          self->read();
        });
  }

  // Closing a socket with unread data resets the connection, and the reset can
  // destroy the answer before the client reads it. So after a refusal the
  // sending side is shut and what still arrives is read and dropped, for a
  // bounded time and amount, before the connection closes.
  void linger_then_close() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(kLingerTime);
    drain(0);
  }

  void drain(std::size_t dropped) {
    stream_.async_read_some(asio::buffer(drain_buffer_), [self = shared_from_this(), dropped](
                                                             beast::error_code ec, std::size_t n) {
      if (ec || dropped + n > kLingerBytes) {
        self->close();
        return;
      }
      self->drain(dropped + n);
    });
  }

  void close() {
    busy_ = false;
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.close();
  }

  Server& server_;  // used only while the io_context runs, when the server exists
  std::shared_ptr<Server::Registry> registry_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  RequestContext context_;
  bool busy_ = true;
  std::array<char, 16 * 1024> drain_buffer_{};
};

Server::Server(asio::io_context& io, ServerOptions options, Handler handler)
    : io_(io),
      options_(std::move(options)),
      handler_(std::move(handler)),
      acceptor_(io),
      registry_(std::make_shared<Registry>()) {
  registry_->io = &io;
}

Server::~Server() {
  registry_->on_drained = nullptr;
  registry_->io = nullptr;
  registry_->shutting_down = true;
}

void Server::mount(std::string prefix, Endpoint& endpoint) {
  mounts_.emplace_back(std::move(prefix), &endpoint);
}

Endpoint* Server::endpoint_for(std::string_view target) const {
  for (auto& [prefix, endpoint] : mounts_) {
    if (target.starts_with(prefix)) return endpoint;
  }
  return nullptr;
}

Result<std::uint16_t> Server::listen() {
  boost::system::error_code ec;
  auto address = asio::ip::make_address(options_.host, ec);
  if (ec) return Error{"invalid listening address " + options_.host};
  tcp::endpoint endpoint(address, options_.port);
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error{"cannot listen on " + options_.host + ":" + std::to_string(options_.port) + ": " +
                 ec.message()};
  }
  bound_port_ = acceptor_.local_endpoint().port();
  accept();
  return bound_port_;
}

void Server::accept() {
  acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (!ec && !registry_->shutting_down) {
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void Server::shutdown(std::function<void()> done) {
  registry_->shutting_down = true;
  registry_->on_drained = std::move(done);
  boost::system::error_code ec;
  acceptor_.close(ec);
  // Copy: closing a session may detach it from the set.
  std::vector<Session*> open(registry_->sessions.begin(), registry_->sessions.end());
  for (Session* session : open) session->close_when_idle();
  if (registry_->sessions.empty() && registry_->on_drained) {
    asio::post(io_, std::exchange(registry_->on_drained, nullptr));
  }
}

void Server::Registry::detach(Session* session) {
  sessions.erase(session);
  if (shutting_down && sessions.empty() && on_drained && io) {
    asio::post(*io, std::exchange(on_drained, nullptr));
  }
}

bool Server::origin_allowed(std::string_view origin) const {
  if (origin.empty()) return false;
  for (const auto& allowed : options_.allowed_origins) {
    if (allowed == origin) return true;
  }
  return false;
}

void Server::add_cors_headers(const Request& request, Response& response) const {
  auto origin_value = request[bhttp::field::origin];
  std::string_view origin(origin_value.data(), origin_value.size());
  response.set(bhttp::field::vary, "Origin");
  if (!origin_allowed(origin)) return;
  response.set(bhttp::field::access_control_allow_origin, origin_value);
  response.set(bhttp::field::access_control_allow_credentials, "true");
}

}  // namespace ostrel::http
