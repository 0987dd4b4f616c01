// Access tokens as the LiveKit server accepts them: HS256 JWTs whose issuer
// is an API key and whose `video` claim grants room rights. Verification is
// pure (no clock or I/O of its own), so the refusals are tested as a table.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::media::auth {

struct VideoGrant {
  std::string room;
  bool room_join = false;
  bool room_list = false;
  bool room_admin = false;
  bool room_create = false;
  // Absent publish/subscribe rights mean allowed, as the real server reads them.
  bool can_publish = true;
  bool can_subscribe = true;
  bool can_publish_data = true;
  // Empty: every source. Names as the client sends them ("microphone", ...).
  std::vector<std::string> can_publish_sources;
  bool hidden = false;
};

struct Claims {
  std::string api_key;   // iss
  std::string identity;  // sub
  std::string name;
  std::string metadata;
  std::map<std::string, std::string> attributes;
  VideoGrant video;
  std::optional<std::int64_t> expires_at;  // exp, seconds since the epoch
  std::optional<std::int64_t> not_before;  // nbf
  std::string sha256;                      // base64 SHA-256 of a signed body (webhooks)
};

// API key -> secret.
using KeySet = std::map<std::string, std::string, std::less<>>;

// Checks the signature, the key and the validity window; the error says why a
// token is refused ("invalid token signature", "unknown API key", ...).
Result<Claims> verify(std::string_view token, const KeySet& keys, std::int64_t now_seconds);

// What joining a room needs on top of a valid token.
Status authorize_join(const Claims& claims);
// What a RoomService call about `room` needs: `room_list` for listing rooms,
// `room_admin` for the room itself (a grant for one room covers only that room).
Status authorize_list(const Claims& claims);
Status authorize_admin(const Claims& claims, std::string_view room);
// Whether a track of this source ("microphone", "camera", ...) may be published.
bool may_publish_source(const VideoGrant& grant, std::string_view source);

// Makes a token; used by tests and by local tools.
std::string sign(const Claims& claims, std::string_view secret);

}  // namespace ostrel::media::auth
