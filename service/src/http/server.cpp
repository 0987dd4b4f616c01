#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <chrono>
#include <limits>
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
    // An answer goes out at once, not after the peer's delayed ACK of the last one.
    stream_.socket().set_option(tcp::no_delay(true), ec);
    auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      context_.remote_address = endpoint.address().to_string();
      context_.remote_loopback = endpoint.address().is_loopback();
    }
    auto local = stream_.socket().local_endpoint(ec);
    if (!ec) context_.local_port = local.port();
    registry_->sessions.insert(this);
  }
  ~Session() {
    drop_body_file();
    registry_->detach(this);
  }

  void start() { read(); }

  // Ends the wait for a request; a connection busy with one closes after its
  // answer. The wait is cancelled, not the socket closed: a request read
  // already, whose completion waits in the queue, is still handled and must
  // be answered, and a closed socket would lose that answer.
  void close_when_idle() {
    if (!busy_) stream_.cancel();
  }

 private:
  void read() {
    busy_ = false;
    if (server_.shutting_down()) {
      close();
      return;
    }
    // The head first: whether and where the body is read depends on it.
    head_parser_.emplace();
    head_parser_->header_limit(kHeaderLimit);
    // A declared length is held against the limit once the body's way is known.
    head_parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_after(kIdleTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *head_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_head(ec); });
  }

  // True when the error ended the connection (answered or closed).
  bool ended_by(beast::error_code ec, unsigned version, std::string_view origin) {
    if (ec == bhttp::error::body_limit) {
      busy_ = true;
      Request head;
      head.version(version);
      head.set(bhttp::field::origin, beast::string_view(origin.data(), origin.size()));
      write(head, json_error(413, "The request body is too large", "PAYLOAD_TOO_LARGE", version),
            false, Unread::Linger);
      return true;
    }
    if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == asio::error::eof) {
      close();
      return true;
    }
    if (ec) {
      busy_ = true;
      Request head;
      write(head, json_error(400, "Malformed HTTP request", "BAD_REQUEST"), false, Unread::Linger);
      return true;
    }
    return false;
  }

  void on_head(beast::error_code ec) {
    if (ended_by(ec, 11, {})) return;
    busy_ = true;
    const auto& head = head_parser_->get();
    std::string_view target(head.target().data(), head.target().size());
    const auto& options = server_.options();
    if (options.head_check && !server_.endpoint_for(target) &&
        head.method() != bhttp::verb::options) {
      HeadDecision decision = options.head_check(head);
      if (decision.refuse) {
        write(*answer_head(head), std::move(*decision.refuse), false, Unread::Linger);
        return;
      }
      if (decision.to_file) {
        if (too_long(options.file_body_limit)) return;
        read_to_file();
        return;
      }
    }
    if (too_long(server_.body_limit())) return;
    parser_.emplace(std::move(*head_parser_));
    parser_->body_limit(server_.body_limit());
    bhttp::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  // Refuses a request whose declared length is over the limit before its body is read.
  bool too_long(std::uint64_t limit) {
    const auto& head = head_parser_->get();
    auto length = head_parser_->content_length();
    if (!length || *length <= limit) return false;
    auto origin = head[bhttp::field::origin];
    return ended_by(bhttp::error::body_limit, head.version(),
                    std::string_view(origin.data(), origin.size()));
  }

  void read_to_file() {
    const auto& options = server_.options();
    std::error_code made;
    std::filesystem::create_directories(options.spool_dir, made);
    body_file_ =
        options.spool_dir / ("body-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) +
                             "-" + std::to_string(++spooled_));
    file_parser_.emplace(std::move(*head_parser_));
    file_parser_->body_limit(options.file_body_limit);
    beast::error_code ec;
    file_parser_->get().body().open(body_file_.c_str(), beast::file_mode::write, ec);
    if (ec) {
      log::error("cannot spool a request body", {{"error", ec.message()}});
      write(*answer_head(file_parser_->get()),
            json_error(500, "The request could not be stored", "STORAGE_FAILED"), false,
            Unread::Linger);
      return;
    }
    bhttp::async_read(
        stream_, buffer_, *file_parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_file_read(ec); });
  }

  void on_file_read(beast::error_code ec) {
    auto& message = file_parser_->get();
    message.body().close();
    auto origin = message[bhttp::field::origin];
    if (ec) drop_body_file();
    if (ended_by(ec, message.version(), std::string_view(origin.data(), origin.size()))) return;
    Request request;
    request.base() = message.base();
    file_parser_.reset();
    dispatch(std::move(request));
  }

  void drop_body_file() {
    if (body_file_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(body_file_, ignored);
    body_file_.clear();
  }

  void on_read(beast::error_code ec) {
    auto origin = parser_->get()[bhttp::field::origin];
    if (ended_by(ec, parser_->get().version(), std::string_view(origin.data(), origin.size()))) {
      return;
    }
    busy_ = true;
    dispatch(parser_->release());
  }

  // What an answer needs of its request: version, method, keep-alive and the
  // headers that decide CORS.
  template <typename Body>
  static std::shared_ptr<Request> answer_head(const bhttp::request<Body>& request) {
    auto head = std::make_shared<Request>();
    head->version(request.version());
    // By its text: setting an unknown method by its enum value throws.
    head->method_string(request.method_string());
    head->keep_alive(request.keep_alive());
    for (auto field :
         {"origin", "access-control-request-headers", "access-control-request-private-network"}) {
      if (auto h = request.find(field); h != request.end()) head->set(field, h->value());
    }
    return head;
  }

  void dispatch(Request&& request) {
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

    auto request_head = answer_head(request);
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
      return;
    }
    RequestContext context = context_;
    context.body_file = body_file_;
    context.respond_file = [self = shared_from_this(), request_head,
                            answered](FileResponse&& response) {
      if (*answered) return;
      *answered = true;
      self->write_file(*request_head, std::move(response), request_head->keep_alive());
    };
    server_.handler()(std::move(request), context, std::move(respond));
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
      // As long as browsers keep a preflight (Chromium: 2 hours): every
      // cross-origin request to a URL not asked for within that time waits
      // for one, a voice join's grant among them.
      response.set(bhttp::field::access_control_max_age, "7200");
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
    send(std::make_shared<Response>(std::move(response)), unread);
  }

  void write_file(const Request& request, FileResponse&& response, bool keep_alive) {
    server_.add_cors_headers(request, response);
    response.keep_alive(keep_alive && !server_.shutting_down());
    response.prepare_payload();
    send(std::make_shared<FileResponse>(std::move(response)), Unread::None);
  }

  template <typename Message>
  void send(std::shared_ptr<Message> message, Unread unread) {
    drop_body_file();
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
  std::optional<bhttp::request_parser<bhttp::empty_body>> head_parser_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request_parser<bhttp::file_body>> file_parser_;
  std::filesystem::path body_file_;  // the current request's body, when spooled
  std::uint64_t spooled_ = 0;
  RequestContext context_;
  bool busy_ = true;
  std::array<char, 16 * 1024> drain_buffer_{};
};

Server::Server(asio::io_context& io, ServerOptions options, Handler handler)
    : io_(io),
      options_(std::move(options)),
      handler_(std::move(handler)),
      acceptor_(io),
      accept_retry_(io),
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
    if (ec) {
      if (accept_backoff_.count() == 0) {
        log::warn("accept failed", {{"server", options_.name}, {"error", ec.message()}});
      }
      accept_later();
      return;
    }
    accept_backoff_ = std::chrono::milliseconds(0);
    if (registry_->shutting_down) {
      // Not served: closed by the socket's destructor.
    } else if (registry_->sessions.size() >= options_.max_connections) {
      boost::system::error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      std::make_shared<Session>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void Server::accept_later() {
  accept_backoff_ = std::clamp(accept_backoff_ * 2, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(1000));
  accept_retry_.expires_after(accept_backoff_);
  accept_retry_.async_wait([this](boost::system::error_code ec) {
    if (ec || !acceptor_.is_open()) return;
    accept();
  });
}

void Server::shutdown(std::function<void()> done) {
  registry_->shutting_down = true;
  registry_->on_drained = std::move(done);
  boost::system::error_code ec;
  acceptor_.close(ec);
  accept_retry_.cancel();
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

void Server::add_cors_headers(const Request& request, bhttp::fields& response) const {
  auto origin_value = request[bhttp::field::origin];
  std::string_view origin(origin_value.data(), origin_value.size());
  response.set(bhttp::field::vary, "Origin");
  if (!origin_allowed(origin)) return;
  response.set(bhttp::field::access_control_allow_origin, origin_value);
  response.set(bhttp::field::access_control_allow_credentials, "true");
}

}  // namespace ostrel::http
