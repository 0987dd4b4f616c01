// The service's side of the media server: access tokens in the form the
// LiveKit server accepts, and its RoomService API over HTTP with a server
// token. Nothing here depends on the media server being ours.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ostrel::api::media {

struct MediaSettings {
  std::string url;  // ws:// or wss:// address that clients connect to
  std::string api_key;
  std::string api_secret;
  bool configured() const { return !url.empty() && !api_key.empty() && !api_secret.empty(); }
};

struct JoinGrant {
  std::string identity;
  std::string name;
  std::string room;
  bool can_speak = false;
  bool can_share_screen = false;
};

// The real time in Unix seconds, for dating and checking the tokens exchanged
// with the media server: it checks them against its own clock, which the
// service's development clock does not move.
std::int64_t now_seconds();

// An HS256 access token for joining one room; the sources it may publish
// follow the grant (no source at all: it may not publish).
std::string join_token(const MediaSettings& settings, const JoinGrant& grant,
                       std::int64_t now_seconds, std::int64_t ttl_seconds = 6 * 3600);

// The same rights as a RoomService ParticipantPermission (JSON), for changing
// them while the participant is in a room (UpdateParticipant).
nlohmann::json participant_permission(bool can_speak, bool can_share_screen);

// A server token for the RoomService calls about `room` (empty: every room).
std::string server_token(const MediaSettings& settings, const std::string& room,
                         std::int64_t now_seconds);

// Where the RoomService is reached: the clients' address, same host and
// port; ws:// and http:// in the clear, wss:// and https:// over TLS.
struct RoomServiceAddress {
  bool tls = false;
  std::string host;
  std::string port;
};
Result<RoomServiceAddress> room_service_address(std::string_view url);

// One RoomService call ("ListParticipants", "MutePublishedTrack", ...) with a
// JSON body; the answer's JSON, or why the call failed. It blocks its thread
// for up to a short timeout, so it never runs on the service's event loop
// (see App::off_loop). Over TLS the certificate must be trusted by the
// system and name the host.
Result<nlohmann::json> call_room_service(const MediaSettings& settings, const std::string& method,
                                         const nlohmann::json& body, const std::string& room,
                                         std::int64_t now_seconds);

// Checks a webhook from the media server as the real server signs them: the
// Authorization token (bare or after "Bearer ") is HS256 under our API key and
// secret, inside its validity window, and its `sha256` claim is the base64
// SHA-256 of exactly this body. The error says what did not hold.
Status verify_webhook(const MediaSettings& settings, std::string_view authorization,
                      std::string_view body, std::int64_t now_seconds);

// The room of a community voice channel.
std::string channel_room(const std::string& channel_id);
// The room of a call in a conversation.
std::string call_room(const std::string& call_id);

}  // namespace ostrel::api::media
