#include "calls/media_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "common/encoding.hpp"

namespace ostrel::api::media {
namespace {

using json = nlohmann::json;
constexpr auto kCallTimeout = std::chrono::milliseconds(1500);

std::string sign(const MediaSettings& settings, const json& claims) {
  const std::string input =
      encoding::base64url_encode(json{{"alg", "HS256"}, {"typ", "JWT"}}.dump()) + "." +
      encoding::base64url_encode(claims.dump());
  return input + "." +
         encoding::base64url_encode(encoding::hmac_sha256(settings.api_secret, input));
}

struct Address {
  std::string host;
  std::string port;
};

// The HTTP address of the RoomService: the clients' ws:// address, same host and port.
Result<Address> http_address(const std::string& url) {
  std::string_view rest = url;
  std::string default_port;
  if (rest.starts_with("ws://")) {
    rest.remove_prefix(5);
    default_port = "80";
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
    default_port = "80";
  } else {
    return Error{"the media server's RoomService is reached over plain HTTP only: " + url};
  }
  rest = rest.substr(0, rest.find('/'));
  const auto colon = rest.rfind(':');
  if (colon == std::string_view::npos) return Address{std::string(rest), default_port};
  return Address{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
}

}  // namespace

Status verify_webhook(const MediaSettings& settings, std::string_view authorization,
                      std::string_view body, std::int64_t now_seconds) {
  if (settings.api_key.empty() || settings.api_secret.empty()) {
    return Error{"no media server is configured"};
  }
  std::string_view token = authorization;
  if (token.starts_with("Bearer ")) token.remove_prefix(7);
  const auto first = token.find('.');
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (token.empty() || second == std::string_view::npos) return Error{"no signed token"};
  const auto header = encoding::base64url_decode(token.substr(0, first));
  const auto payload = encoding::base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = encoding::base64url_decode(token.substr(second + 1));
  if (!header || !payload || !signature) return Error{"the token is malformed"};
  const json head = json::parse(*header, nullptr, false);
  const json claims = json::parse(*payload, nullptr, false);
  if (!head.is_object() || !claims.is_object()) return Error{"the token is malformed"};
  if (head.value("alg", "") != "HS256") return Error{"the token is not HS256"};
  if (claims.value("iss", "") != settings.api_key) return Error{"the token's key is unknown"};

  if (!encoding::equal_secret(
          *signature, encoding::hmac_sha256(settings.api_secret, token.substr(0, second)))) {
    return Error{"the token's signature is wrong"};
  }
  const auto seconds = [&](const char* name) -> std::optional<std::int64_t> {
    const auto it = claims.find(name);
    if (it == claims.end() || !it->is_number()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  if (const auto exp = seconds("exp"); exp && now_seconds >= *exp)
    return Error{"the token expired"};
  if (const auto nbf = seconds("nbf"); nbf && now_seconds < *nbf) {
    return Error{"the token is not valid yet"};
  }
  const std::string hash = claims.value("sha256", "");
  if (hash.empty() || hash != encoding::base64_sha256(body)) {
    return Error{"the body does not match the token's hash"};
  }
  return Done{};
}

std::string channel_room(const std::string& channel_id) { return "channel:" + channel_id; }
std::string call_room(const std::string& call_id) { return "call:" + call_id; }

std::string join_token(const MediaSettings& settings, const JoinGrant& grant,
                       std::int64_t now_seconds, std::int64_t ttl_seconds) {
  json sources = json::array();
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
  return sign(settings, {{"iss", settings.api_key},
                         {"sub", grant.identity},
                         {"name", grant.name},
                         {"nbf", now_seconds - 10},
                         {"exp", now_seconds + ttl_seconds},
                         {"video", video}});
}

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

Result<json> call_room_service(const MediaSettings& settings, const std::string& method,
                               const json& body, const std::string& room,
                               std::int64_t now_seconds) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  if (!settings.configured()) return Error{"no media server is configured"};
  auto address = http_address(settings.url);
  if (!address) return Error{address.error()};
  try {
    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    stream.expires_after(kCallTimeout);
    stream.connect(resolver.resolve(address->host, address->port));

    http::request<http::string_body> request{http::verb::post,
                                             "/twirp/livekit.RoomService/" + method, 11};
    request.set(http::field::host, address->host);
    request.set(http::field::content_type, "application/json");
    request.set(http::field::authorization, "Bearer " + server_token(settings, room, now_seconds));
    request.body() = body.dump();
    request.prepare_payload();
    http::write(stream, request);

    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);

    json answer = json::parse(response.body(), nullptr, false);
    if (response.result() != http::status::ok) {
      const std::string message =
          answer.is_object() && answer.contains("msg") && answer["msg"].is_string()
              ? answer["msg"].get<std::string>()
              : std::to_string(response.result_int());
      return Error{method + ": " + message};
    }
    if (answer.is_discarded()) return Error{method + ": the answer is not JSON"};
    return answer;
  } catch (const std::exception& e) {
    return Error{method + ": " + e.what()};
  }
}

}  // namespace ostrel::api::media
