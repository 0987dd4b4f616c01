/*
 * Verifies and makes HS256 JWT access tokens for the room and API layers. `verify` checks the
 * compact token's shape, decodes its three parts, and accepts only the HS256 header. It then finds
 * the secret for the `iss` key and compares the HMAC of the received header.payload text with the
 * signature before it reads any other claim. Only then does it check the exp/nbf window and copy
 * the claims. The JSON helpers turn missing or wrong-typed fields into defaults instead of errors.
 * The `authorize_*` checks work on verified claims, and `sign` writes the payload fields that
 * `verify` reads, used here for webhook tokens.
 */
#include "auth/token.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/encoding.hpp"

namespace ostrel::media::auth {
namespace {

using json = nlohmann::json;

using encoding::base64url_decode;
using encoding::base64url_encode;
using encoding::hmac_sha256;

// A JSON number that may arrive as a float (some libraries write 1.7e9).
std::optional<std::int64_t> seconds_claim(const json& payload, const char* name) {
  // A missing or non-numeric claim gives nullopt, which verify treats as no limit on that side.
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_number()) return std::nullopt;
  // Read as a double and truncated toward zero, so 1.7e9 becomes 1700000000 and 99.9 becomes 99.
  return static_cast<std::int64_t>(it->get<double>());
}

// The `absent` default also applies when the value is present but not a boolean.
bool flag(const json& object, const char* name, bool absent) {
  const auto it = object.find(name);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : absent;
}

// A missing or non-string field reads as the empty string.
std::string text(const json& object, const char* name) {
  const auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A non-object video claim leaves every right at its default: room rights off, publish, subscribe
// and data on.
VideoGrant read_grant(const json& video) {
  VideoGrant grant;
  if (!video.is_object()) return grant;
  grant.room = text(video, "room");
  grant.room_join = flag(video, "roomJoin", false);
  grant.room_list = flag(video, "roomList", false);
  grant.room_admin = flag(video, "roomAdmin", false);
  grant.room_create = flag(video, "roomCreate", false);
  grant.can_publish = flag(video, "canPublish", true);
  grant.can_subscribe = flag(video, "canSubscribe", true);
  grant.can_publish_data = flag(video, "canPublishData", true);
  grant.hidden = flag(video, "hidden", false);
  // Non-string entries in the list are skipped, not refused.
  if (const auto it = video.find("canPublishSources"); it != video.end() && it->is_array()) {
    for (const auto& source : *it) {
      if (source.is_string()) grant.can_publish_sources.push_back(source.get<std::string>());
    }
  }
  return grant;
}

}  // namespace

// Exactly two dots are required: "a.b.c" passes the shape check, while "a.b" and "a.b.c.d" are
// malformed.
Result<Claims> verify(std::string_view token, const KeySet& keys, std::int64_t now_seconds) {
  const auto first = token.find('.');
  // With no first dot, second stays npos, so the single check below covers both cases.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return Error{"malformed token"};
  }
  const auto header_text = base64url_decode(token.substr(0, first));
  const auto payload_text = base64url_decode(token.substr(first + 1, second - first - 1));
  const auto signature = base64url_decode(token.substr(second + 1));
  if (!header_text || !payload_text || !signature) return Error{"malformed token"};

  // With exceptions off, bad JSON parses to a discarded value, which is not an object, so the
  // check below refuses it.
  const json header = json::parse(*header_text, nullptr, false);
  const json payload = json::parse(*payload_text, nullptr, false);
  if (!header.is_object() || !payload.is_object()) return Error{"malformed token"};
  // Any other algorithm is refused before a key is looked up or a MAC computed.
  if (text(header, "alg") != "HS256") return Error{"unsupported token algorithm"};

  Claims claims;
  claims.api_key = text(payload, "iss");
  const auto key = keys.find(claims.api_key);
  // An empty issuer is refused even if the key set had an entry under the empty name.
  if (claims.api_key.empty() || key == keys.end()) return Error{"unknown API key"};

  // The MAC covers the token text exactly as received, up to the second dot, not a re-encoding of
  // the parsed JSON.
  const auto mac = hmac_sha256(key->second, token.substr(0, second));
  if (!encoding::equal_secret(*signature, mac)) {
    return Error{"invalid token signature"};
  }

  claims.expires_at = seconds_claim(payload, "exp");
  claims.not_before = seconds_claim(payload, "nbf");
  // exp is exclusive and nbf inclusive: with exp 100, now 99 passes and now 100 is expired; with
  // nbf 50, now 50 passes.
  if (claims.expires_at && now_seconds >= *claims.expires_at) return Error{"token is expired"};
  if (claims.not_before && now_seconds < *claims.not_before) return Error{"token is not valid yet"};

  claims.identity = text(payload, "sub");
  claims.name = text(payload, "name");
  claims.sha256 = text(payload, "sha256");
  claims.metadata = text(payload, "metadata");
  // Attribute values that are not strings are dropped.
  if (const auto it = payload.find("attributes"); it != payload.end() && it->is_object()) {
    for (const auto& [name, value] : it->items()) {
      if (value.is_string()) claims.attributes.emplace(name, value.get<std::string>());
    }
  }
  // Without a video claim, claims.video keeps the VideoGrant defaults.
  if (const auto it = payload.find("video"); it != payload.end()) claims.video = read_grant(*it);
  return claims;
}

Status authorize_join(const Claims& claims) {
  // The checks run in this order, so a token lacking several things is refused for the first one.
  if (!claims.video.room_join) return Error{"token has no permission to join a room"};
  if (claims.video.room.empty()) return Error{"token names no room"};
  if (claims.identity.empty()) return Error{"token has no identity"};
  return Done{};
}

Status authorize_list(const Claims& claims) {
  if (!claims.video.room_list) return Error{"token has no permission to list rooms"};
  return Done{};
}

Status authorize_admin(const Claims& claims, std::string_view room) {
  if (!claims.video.room_admin) return Error{"token has no permission to administer rooms"};
  // Exact comparison: a grant naming "a" does not cover "ab", and an empty grant room matches only
  // an empty room name.
  if (claims.video.room != room) return Error{"token is for another room"};
  return Done{};
}

bool may_publish_source(const VideoGrant& grant, std::string_view source) {
  if (!grant.can_publish) return false;
  const auto& sources = grant.can_publish_sources;
  // can_publish false refuses every source; an empty source list then allows any source, "unknown"
  // included.
  return sources.empty() || std::find(sources.begin(), sources.end(), source) != sources.end();
}

// Metadata, attributes, roomCreate and hidden are not written, so a token made here verifies with
// those at their defaults.
std::string sign(const Claims& claims, std::string_view secret) {
  json video = {{"room", claims.video.room},
                {"roomJoin", claims.video.room_join},
                {"roomList", claims.video.room_list},
                {"roomAdmin", claims.video.room_admin},
                {"canPublish", claims.video.can_publish},
                {"canSubscribe", claims.video.can_subscribe},
                {"canPublishData", claims.video.can_publish_data}};
  if (!claims.video.can_publish_sources.empty()) {
    video["canPublishSources"] = claims.video.can_publish_sources;
  }
  json payload = {{"iss", claims.api_key}, {"sub", claims.identity}, {"video", video}};
  if (!claims.name.empty()) payload["name"] = claims.name;
  if (claims.expires_at) payload["exp"] = *claims.expires_at;
  if (claims.not_before) payload["nbf"] = *claims.not_before;
  if (!claims.sha256.empty()) payload["sha256"] = claims.sha256;
  // The header is fixed text; only the payload varies between tokens.
  const std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  const auto mac = hmac_sha256(secret, signing_input);
  return signing_input + "." + base64url_encode(mac);
}

}  // namespace ostrel::media::auth
