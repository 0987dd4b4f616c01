/*
 * Receives Engine.IO HTTP requests and WebSocket upgrades, checks the query's EIO version,
 * transport and sid, and then answers with a JSON error, routes the request to an existing
 * EngineSession, or opens a new one. Sessions live in sessions_ keyed by a random sid. Each
 * session reports its messages and its close through the private EngineListener base, which this
 * server passes on to its Owner. A closed session stays in the map until a posted erase runs, and
 * find treats it as absent meanwhile.
 */
#include "gateway/engine_server.hpp"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "gateway/websocket_transport.hpp"

namespace ostrel::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Engine.IO's error codes for requests it refuses.
enum class EngineError : int {
  // These numbers go out as the code field of each error body.
  unknown_transport = 0,
  unknown_sid = 1,
  bad_handshake_method = 2,
  bad_request = 3,
  forbidden = 4,
  unsupported_protocol_version = 5,
};

std::string_view error_message(EngineError error) {
  switch (error) {
    case EngineError::unknown_transport:
      return "Transport unknown";
    case EngineError::unknown_sid:
      return "Session ID unknown";
    case EngineError::bad_handshake_method:
      return "Bad handshake method";
    case EngineError::bad_request:
      return "Bad request";
    case EngineError::forbidden:
      return "Too many connections";
    case EngineError::unsupported_protocol_version:
      return "Unsupported protocol version";
  }
  return "Bad request";
}

http::Response error_response(const EngineOptions& options, const http::Request& request,
                              EngineError error) {
  // Only forbidden, a refusal by may_open, is a 503; every other error is a 400.
  const auto status = error == EngineError::forbidden ? bhttp::status::service_unavailable
                                                      : bhttp::status::bad_request;
  return engine_response(
      options, status, request.version(), request.keep_alive(),
      nlohmann::json{{"code", static_cast<int>(error)}, {"message", error_message(error)}}.dump(),
      "application/json");
}

struct Query {
  std::string eio;
  std::string transport;
  std::string sid;
};

Query parse_query(const http::Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  Query query;
  const auto question = target.find('?');
  if (question == std::string_view::npos) return query;
  auto rest = target.substr(question + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    const auto key = pair.substr(0, eq);
    // A key with no '=' gets an empty value, and a repeated key keeps its last value; e.g.
    // "sid=a&sid=b" gives sid "b".
    const auto value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // The values read here never need percent-decoding: a sid that contains
    // escapes simply matches no session.
    if (key == "EIO") query.eio = value;
    if (key == "transport") query.transport = value;
    if (key == "sid") query.sid = value;
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return query;
}

std::string random_id() {
  // 15 bytes, a multiple of 3, encode to exactly 20 unpadded URL-safe characters; the buffer adds
  // sodium's terminating zero, where the string conversion on return stops.
  unsigned char bytes[15];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// Answers a refused WebSocket upgrade with a plain HTTP error and closes.
void reject_upgrade(beast::tcp_stream&& stream, http::Response response) {
  struct Refusal {
    beast::tcp_stream stream;
    http::Response response;
  };
  // The stream and the response share one object, which the completion handler captures, so both
  // live until the write finishes.
  auto refusal = std::make_shared<Refusal>(Refusal{std::move(stream), std::move(response)});
  refusal->response.keep_alive(false);
  refusal->stream.expires_after(std::chrono::seconds(10));
  bhttp::async_write(refusal->stream, refusal->response, [refusal](beast::error_code, std::size_t) {
    // The write's error is ignored because the connection is shut down either way.
    beast::error_code ignored;
    refusal->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

}  // namespace

std::shared_ptr<EngineServer> EngineServer::create(asio::io_context& io, Owner& owner,
                                                   EngineOptions options) {
  return std::make_shared<EngineServer>(io, owner, options);
}

EngineServer::EngineServer(asio::io_context& io, Owner& owner, EngineOptions options)
    : io_(io),
      owner_(owner),
      options_(options),
      flushes_(std::make_shared<PendingFlushes>(io.get_executor())) {
  // libsodium must be initialised before randombytes_buf is used; calling sodium_init more than
  // once is allowed.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

void EngineServer::handle(http::Request&& request, const http::RequestContext& context,
                          http::Respond respond) {
  // After shutdown every request is refused with a 400 and never reaches a session.
  if (stopped_) {
    respond(error_response(options_, request, EngineError::bad_request));
    return;
  }
  // A preflight OPTIONS gets an empty 204, carrying the allow-origin header when any_origin is
  // set, before any query check.
  if (request.method() == bhttp::verb::options) {
    respond(engine_response(options_, bhttp::status::no_content, request.version(),
                            request.keep_alive(), "", "text/plain"));
    return;
  }
  const auto query = parse_query(request);
  // The checks run in this order, so the reported code is the first rule that fails; e.g. an
  // unknown transport with EIO=3 reports code 0, not 5.
  if (query.transport != "polling" && query.transport != "websocket") {
    respond(error_response(options_, request, EngineError::unknown_transport));
    return;
  }
  if (query.eio != "4") {
    respond(error_response(options_, request, EngineError::unsupported_protocol_version));
    return;
  }
  if (!query.sid.empty()) {
    auto* session = find(query.sid);
    if (!session) {
      respond(error_response(options_, request, EngineError::unknown_sid));
      return;
    }
    // A request with a sid must use polling and reach a session still on polling; an upgraded
    // session is reached only through its WebSocket.
    if (query.transport != "polling" || session->transport() != EngineSession::Transport::polling) {
      respond(error_response(options_, request, EngineError::bad_request));
      return;
    }
    if (request.method() == bhttp::verb::get) {
      session->poll(request, std::move(respond));
    } else if (request.method() == bhttp::verb::post) {
      session->receive_post(request, std::move(respond));
    } else {
      respond(error_response(options_, request, EngineError::bad_request));
    }
    return;
  }
  // Without a sid this is a handshake, and on this path only a GET on polling may start one;
  // WebSocket handshakes come through upgrade.
  if (request.method() != bhttp::verb::get) {
    respond(error_response(options_, request, EngineError::bad_handshake_method));
    return;
  }
  if (query.transport != "polling") {
    respond(error_response(options_, request, EngineError::bad_request));
    return;
  }
  if (!owner_.may_open(context)) {
    respond(error_response(options_, request, EngineError::forbidden));
    return;
  }
  // start_polling sets the transport before open_packet reads it, so the open packet offers the
  // websocket upgrade.
  auto& session = open_session();
  session.start_polling();
  // The open packet goes out before anything the owner sends on opening.
  respond(engine_response(options_, bhttp::status::ok, request.version(), request.keep_alive(),
                          session.open_packet(), "text/plain; charset=UTF-8"));
  owner_.on_open(session, context);
}

void EngineServer::upgrade(beast::tcp_stream&& stream, http::Request&& request,
                           const http::RequestContext& context) {
  const auto query = parse_query(request);
  std::optional<EngineError> error;
  if (stopped_) {
    error = EngineError::bad_request;
  } else if (query.transport != "polling" && query.transport != "websocket") {
    error = EngineError::unknown_transport;
  } else if (query.transport != "websocket" || !beast::websocket::is_upgrade(request)) {
    error = EngineError::bad_request;
  } else if (query.eio != "4") {
    error = EngineError::unsupported_protocol_version;
  } else if (!query.sid.empty() && !find(query.sid)) {
    error = EngineError::unknown_sid;
  } else if (query.sid.empty() && !owner_.may_open(context)) {
    error = EngineError::forbidden;
  }
  if (error) {
    reject_upgrade(std::move(stream), error_response(options_, request, *error));
    return;
  }
  auto ws = std::make_shared<WebSocketTransport>(std::move(stream), options_.max_payload, flushes_);
  // The handler holds the server only weakly, so an accept that finishes after the server is gone
  // does nothing; ws is kept alive by its own capture.
  std::weak_ptr<EngineServer> weak = weak_from_this();
  ws->accept(std::move(request), [weak, ws, sid = query.sid, context](bool accepted) {
    auto self = weak.lock();
    if (!accepted || !self) return;
    // The state is checked again after the handshake, since shutdown or the session's end can
    // happen while it runs.
    if (self->stopped_) {
      ws->close();
    } else if (sid.empty()) {
      auto& session = self->open_session();
      session.start_websocket(ws);
      self->owner_.on_open(session, context);
    } else if (auto* session = self->find(sid)) {
      session->begin_upgrade(ws);
    } else {
      ws->close();  // the session ended during the handshake
    }
  });
}

EngineSession* EngineServer::find(const std::string& sid) const {
  const auto it = sessions_.find(sid);
  // A closed session that is waiting for its posted erase counts as unknown.
  if (it == sessions_.end() || it->second->is_closed()) return nullptr;
  return it->second.get();
}

void EngineServer::shutdown() {
  stopped_ = true;
  // Open sessions are collected first and held by shared pointer, so each stays alive through its
  // close even though the map is cleared right after.
  std::vector<std::shared_ptr<EngineSession>> open;
  for (auto& [sid, session] : sessions_) {
    if (!session->is_closed()) open.push_back(session);
  }
  for (auto& session : open) session->close("server shutdown");
  // Erases posted by those closes later find nothing to remove.
  sessions_.clear();
}

std::size_t EngineServer::session_count() const {
  std::size_t count = 0;
  for (const auto& [sid, session] : sessions_) count += session->is_closed() ? 0 : 1;
  return count;
}

EngineSession& EngineServer::open_session() {
  auto sid = random_id();
  EngineListener& listener = *this;
  // The session reports to this server through the private EngineListener base, which passes each
  // event on to the owner.
  auto session = std::make_shared<EngineSession>(io_, listener, options_, sid);
  auto& result = *session;
  sessions_.emplace(std::move(sid), std::move(session));
  return result;
}

void EngineServer::on_engine_message(EngineSession& session, std::string_view data, bool binary) {
  owner_.on_message(session, data, binary);
}

void EngineServer::on_engine_close(EngineSession& session, std::string_view reason) {
  owner_.on_close(session, reason);
  // Removed on a later turn: callers up the stack may still hold the session.
  asio::post(io_, [weak = weak_from_this(), sid = session.sid()] {
    // The weak pointer makes the erase do nothing if the server is gone by then.
    if (auto self = weak.lock()) self->sessions_.erase(sid);
  });
}

}  // namespace ostrel::gateway
