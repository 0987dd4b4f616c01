/*
 * Talks to the media server: signs HS256 tokens that let clients join a room and let the service
 * administer rooms, checks the signed webhooks it sends, and makes room-service calls over HTTP or
 * HTTPS. call_room_service parses the configured URL with room_service_address, signs a server
 * token for the room and runs one request through an Exchange on a private io_context stopped
 * after kCallTimeout. Every token it signs carries the API key as iss and is signed with the API
 * secret, and verify_webhook expects the same of incoming tokens.
 */
#include "calls/media_server.hpp"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <chrono>

#include "common/encoding.hpp"

namespace ostrel::api::media {
namespace {

using json = nlohmann::json;
// The whole exchange, from lookup to the last byte of the answer, must finish within this time;
// the same limit bounds the TCP stream once the address is known.
constexpr auto kCallTimeout = std::chrono::milliseconds(1500);

// Builds a compact JWT: base64url header and claims joined by a dot, then a dot and the base64url
// HMAC-SHA256 of that text under the API secret.
std::string sign(const MediaSettings& settings, const json& claims) {
  const std::string input =
      encoding::base64url_encode(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." +
      encoding::base64url_encode(claims.dump());
  return input + "." +
         encoding::base64url_encode(encoding::hmac_sha256(settings.api_secret, input));
}

}  // namespace

// Accepts a webhook only when its token is an HS256 JWT issued under the configured key, signed
// with the secret, inside its exp and nbf window, and carrying a sha256 claim equal to the base64
// SHA-256 of the body. With no key or secret configured, every webhook is refused.
Status verify_webhook(const MediaSettings& settings, std::string_view authorization,
                      std::string_view body, std::int64_t now_seconds) {
  if (settings.api_key.empty() || settings.api_secret.empty()) {
    return Error{"no media server is configured"};
  }
  std::string_view token = authorization;
  // The Bearer prefix is optional; without it the whole header is read as the token.
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  const auto first = token.find('.');
  // second stays npos when there is no first dot, so both cases of too few parts fail at the check
  // below.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (token.empty() || second == std::string_view::npos) return Error{"no signed token"};
  const auto header = encoding::base64url_decode(token.substr(0, first));
  const auto payload = encoding::base64url_decode(token.substr(first + 1, second - first - 1));
  // Everything after the second dot is taken as the signature.
  const auto signature = encoding::base64url_decode(token.substr(second + 1));
  if (!header || !payload || !signature) return Error{"the token is malformed"};
  const json head = json::parse(*header, nullptr, false);
  const json claims = json::parse(*payload, nullptr, false);
  if (!head.is_object() || !claims.is_object()) return Error{"the token is malformed"};
  if (head.value("alg", "") != "HS256") return Error{"the token is not HS256"};
  if (claims.value("iss", "") != settings.api_key) return Error{"the token's key is unknown"};

  // The signature covers header and payload exactly as received, up to the second dot, and is
  // compared with equal_secret rather than ==.
  if (!encoding::equal_secret(
          *signature, encoding::hmac_sha256(settings.api_secret, token.substr(0, second)))) {
    return Error{"the token's signature is wrong"};
  }
  // Absent or non-numeric time claims are skipped, not refused.
  const auto seconds = [&](const char* name) -> std::optional<std::int64_t> {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  // At now_seconds equal to exp the token already counts as expired.
  if (const auto exp = seconds("exp"); exp && now_seconds >= *exp)
    return Error{"the token expired"};
  if (const auto nbf = seconds("nbf"); nbf && now_seconds < *nbf) {
    return Error{"the token is not valid yet"};
  }
  const std::string hash = claims.value("sha256", "");
  // A missing or empty sha256 claim fails, so a token never passes without naming the body's hash.
  if (hash.empty() || hash != encoding::base64_sha256(body)) {
    return Error{"the body does not match the token's hash"};
  }
  return Done{};
}

// Wall-clock seconds since the Unix epoch, the unit of nbf and exp.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Prefixes keep a channel room and a call room with the same id apart.
std::string channel_room(const std::string& channel_id) { return "channel:" + channel_id; }
std::string call_room(const std::string& call_id) { return "call:" + call_id; }

std::string join_token(const MediaSettings& settings, const JoinGrant& grant,
                       std::int64_t now_seconds, std::int64_t ttl_seconds) {
  json sources = json::array();
  // Speaking allows the microphone; sharing adds screen video and its audio.
  if (grant.can_speak) sources.push_back("microphone");
  if (grant.can_share_screen) {
    sources.push_back("screen_share");
    sources.push_back("screen_share_audio");
  }
  // An empty source list would mean "every source" to the media server.
  json video = {{"room", grant.room},
                {"roomJoin", true},
                {"canSubscribe", true},
                {"canPublishData", true},
                {"canPublish", !sources.empty()}};
  if (!sources.empty()) video["canPublishSources"] = sources;
  // nbf is set 10 seconds early so a media server whose clock runs slightly behind still accepts a
  // fresh token; it lasts ttl_seconds.
  return sign(settings, {{"iss", settings.api_key},
                         {"sub", grant.identity},
                         {"name", grant.name},
                         {"nbf", now_seconds - 10},
                         {"exp", now_seconds + ttl_seconds},
                         {"video", video}});
}

// The same rules as join_token with upper-case source names; here canPublishSources is always
// present, empty when nothing may be published.
nlohmann::json participant_permission(bool can_speak, bool can_share_screen) {
  json sources = json::array();
  if (can_speak) sources.push_back("MICROPHONE");
  if (can_share_screen) {
    sources.push_back("SCREEN_SHARE");
    sources.push_back("SCREEN_SHARE_AUDIO");
  }
  // As in the token: no source at all is no publishing, never "every source".
  return {{"canSubscribe", true},
          {"canPublish", !sources.empty()},
          {"canPublishData", true},
          {"canPublishSources", sources}};
}

// A service token with room admin and listing rights lasting 600 seconds, limited to room when
// room is not empty.
std::string server_token(const MediaSettings& settings, const std::string& room,
                         std::int64_t now_seconds) {
  json video = {{"roomAdmin", true}, {"roomList", true}};
  if (!room.empty()) video["room"] = room;
  return sign(settings, {{"iss", settings.api_key},
                         {"sub", "ostrel-service"},
                         {"nbf", now_seconds - 10},
                         {"exp", now_seconds + 600},
                         {"video", video}});
}

Result<RoomServiceAddress> room_service_address(std::string_view url) {
  RoomServiceAddress address;
  std::string_view rest = url;
  if (rest.starts_with("ws://") || rest.starts_with("http://")) {
    address.port = "80";
  } else if (rest.starts_with("wss://") || rest.starts_with("https://")) {
    address.tls = true;
    address.port = "443";
  } else {
    return Error{"the media server's address is not ws://, wss://, http:// or https://: " +
                 std::string(url)};
  }
  // One of the four schemes matched above, so "://" is always found here.
  rest.remove_prefix(rest.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with("[")) {  // [IPv6]:port
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return Error{"the media server's address is malformed"};
    host = rest.substr(1, close - 1);
    if (rest.size() > close + 1) {
      if (rest[close + 1] != ':') return Error{"the media server's address is malformed"};
      port = rest.substr(close + 2);
    }
  } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  // An @ marks user info in the authority, which is refused instead of being taken as part of the
  // host.
  if (host.empty() || host.find('@') != std::string_view::npos) {
    return Error{"the media server's address has no usable host"};
  }
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) {
      return Error{"the media server's port is not a number"};
    }
    address.port = std::string(port);
  }
  address.host = std::string(host);
  return address;
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One request and its answer, driven by completion handlers on a private
// io_context that the caller runs with a deadline; the first failure stays.
struct Exchange {
  // The resolver shares the io_context that the streams use.
  explicit Exchange(asio::io_context& io) : resolver(io) {}
  asio::ip::tcp::resolver resolver;
  Request request;
  beast::flat_buffer buffer;
  Response response;
  std::optional<Result<Response>> outcome;

  // Keeps only the first failure, prefixed with the step where it happened.
  void fail(std::string_view step, const beast::error_code& error) {
    if (!outcome) outcome.emplace(Error{std::string(step) + ": " + error.message()});
  }
};

// Writes the request, then reads one full response into exchange; success moves the response into
// outcome.
template <typename Stream>
void write_then_read(Stream& stream, Exchange& exchange) {
  http::async_write(stream, exchange.request,
                    [&stream, &exchange](const beast::error_code& error, std::size_t) {
                      if (error) return exchange.fail("writing", error);
                      http::async_read(stream, exchange.buffer, exchange.response,
                                       [&exchange](const beast::error_code& error, std::size_t) {
                                         if (error) return exchange.fail("reading", error);
                                         exchange.outcome.emplace(std::move(exchange.response));
                                       });
                    });
}

}  // namespace

// Runs one room-service method and returns its JSON answer, or an error naming the method.
Result<json> call_room_service(const MediaSettings& settings, const std::string& method,
                               const json& body, const std::string& room,
                               std::int64_t now_seconds) {
  if (!settings.configured()) return Error{"no media server is configured"};
  auto address = room_service_address(settings.url);
  if (!address) return Error{address.error()};

  // POST to the method's path under the room service, over HTTP/1.1 (version 11).
  Request request{http::verb::post, "/twirp/livekit.RoomService/" + method, 11};
  request.set(http::field::host, address->host);
  request.set(http::field::content_type, "application/json");
  // The token is signed for room when one is given, and for no single room otherwise.
  request.set(http::field::authorization, "Bearer " + server_token(settings, room, now_seconds));
  request.body() = body.dump();
  request.prepare_payload();

  std::optional<asio::ssl::context> tls;
  if (address->tls) {
    // Certificates are checked against the system's trusted authorities.
    tls.emplace(asio::ssl::context::tls_client);
    tls->set_default_verify_paths();
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  // Declared before the streams, which must go first: a stream refers to
  // both, and its handlers still pending when the deadline passes are
  // dropped with the io_context without running.
  asio::io_context io;
  Exchange exchange(io);
  exchange.request = std::move(request);
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  if (tls) {
    secure.emplace(io, *tls);
    // The name the certificate must carry, also sent for virtual hosting (SNI).
    if (!SSL_set_tlsext_host_name(secure->native_handle(), address->host.c_str())) {
      return Error{method + ": cannot set the TLS server name"};
    }
    // Refuses a certificate that was not issued for address->host.
    secure->set_verify_callback(asio::ssl::host_name_verification(address->host));
  } else {
    plain.emplace(io);
  }
  // Connecting and the deadline act on the TCP layer, which for TLS is the stream beneath the SSL
  // layer.
  beast::tcp_stream& lowest = secure ? beast::get_lowest_layer(*secure) : *plain;

  exchange.resolver.async_resolve(
      address->host, address->port,
      [&](const beast::error_code& error, const asio::ip::tcp::resolver::results_type& found) {
        if (error) return exchange.fail("looking up the address", error);
        // The stream's deadline starts only after the lookup; the lookup itself is bounded by
        // run_for alone.
        lowest.expires_after(kCallTimeout);
        lowest.async_connect(found, [&](const beast::error_code& error, const auto&) {
          if (error) return exchange.fail("connecting", error);
          if (!secure) return write_then_read(*plain, exchange);
          secure->async_handshake(asio::ssl::stream_base::client,
                                  [&](const beast::error_code& error) {
                                    if (error) return exchange.fail("TLS handshake", error);
                                    write_then_read(*secure, exchange);
                                  });
        });
      });
  // Returns when the exchange is done or the time is up; with no outcome by then the call counts
  // as timed out.
  io.run_for(kCallTimeout);
  auto& outcome = exchange.outcome;
  if (!outcome) return Error{method + ": the media server did not answer in time"};
  if (!*outcome) return Error{method + ": " + outcome->error()};
  const Response& response = **outcome;
  // Parsed without exceptions: a body that is not JSON gives a discarded value.
  json answer = json::parse(response.body(), nullptr, false);
  // A non-200 answer uses the server's msg when the body is a JSON object with a string msg,
  // otherwise the numeric status.
  if (response.result() != http::status::ok) {
    const std::string message =
        answer.is_object() && answer.contains("msg") && answer["msg"].is_string()
            ? answer["msg"].get<std::string>()
            : std::to_string(response.result_int());
    return Error{method + ": " + message};
  }
  // A 200 answer whose body is not JSON is an error too.
  if (answer.is_discarded()) return Error{method + ": the answer is not JSON"};
  return answer;
}

}  // namespace ostrel::api::media
