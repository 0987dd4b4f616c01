/*
 * Routes the server's HTTP requests and WebSocket upgrades, checks access tokens, and owns every
 * room by name. `on_request` answers the token check and the RoomService calls, while `on_upgrade`
 * refuses at once or returns a callback that runs after the handshake. That callback joins the
 * room, making it on first use, or resumes a session. The empty-room callback erases a room again.
 * `rooms_` and `closing_` are shared by all these paths, so the callbacks check both again once a
 * socket is connected.
 */
#include "room/room_manager.hpp"

#include <boost/beast/http.hpp>
#include <chrono>

#include "api/room_service.hpp"

namespace ostrel::media::room {

namespace http = boost::beast::http;

namespace {

// Returns -1 for any non-hex character so that `url_decode` copies a malformed escape as-is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form-style decoding: "a%2Bb+c" becomes "a+b c", while "%zz" or a trailing "%4" is kept
// literally, character for character.
std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Wall-clock seconds since the epoch, handed to token verification and to the RoomService handler.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Example: "/rtc?access_token=a%2Bb&reconnect=1&x" gives the path "/rtc" and the query
// {access_token: "a+b", reconnect: "1", x: ""}; with no '?', the whole target is the path.
Target parse_target(std::string_view target) {
  Target parsed;
  const auto question = target.find('?');
  parsed.path = std::string(target.substr(0, question));
  if (question == std::string_view::npos) return parsed;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Empty pairs from "&&" or a trailing '&' are skipped.
    if (!pair.empty()) {
      // A key without '=' maps to an empty value, and a repeated key keeps its last value.
      parsed.query[url_decode(pair.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : url_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return parsed;
}

RoomManager::RoomManager(boost::asio::io_context& io, ServerSettings settings)
    : io_(io), settings_(std::move(settings)) {
  // Webhooks need both a target and a key to sign with; the sender signs with the first entry the
  // key set yields.
  if (settings_.webhook && !settings_.keys.empty()) {
    const auto& [key, secret] = *settings_.keys.begin();
    webhooks_ = std::make_unique<api::WebhookSender>(io_, *settings_.webhook, key, secret);
  }
}

void RoomManager::shutdown() {
  closing_ = true;
  // `closing_` is set before the rooms close, so that `admit` and any pending `on_connected`
  // callback refuse from here on.
  for (const auto& [name, room] : rooms_) room->close(livekit::SERVER_SHUTDOWN);
}

void RoomManager::notify(livekit::WebhookEvent event) {
  if (webhooks_) webhooks_->send(std::move(event));
}

signal::HttpHandlers RoomManager::http_handlers() {
  return {
      .on_request = [this](const signal::Request& request) { return on_request(request); },
      .on_upgrade = [this](const signal::Request& request) { return on_upgrade(request); },
  };
}

// Checks run from cheapest to costliest, and the capacity checks come last. With max_rooms at 1000
// and 1000 rooms open, a token for an existing room that is not full passes, while a token for a
// new room name is refused.
Result<auth::Claims> RoomManager::admit(std::string_view access_token, bool resuming) const {
  if (closing_) return Error{"the server is shutting down"};
  if (access_token.empty()) return Error{"no access token"};
  auto claims = auth::verify(access_token, settings_.keys, now_seconds());
  if (!claims) return claims;
  if (const auto joined = auth::authorize_join(*claims); !joined) return Error{joined.error()};
  // A resumed session already counts in its room, so it skips the capacity checks.
  if (resuming) return claims;
  const auto room = rooms_.find(claims->video.room);
  if (room == rooms_.end() && rooms_.size() >= settings_.max_rooms) {
    return Error{"the server has no room for another room"};
  }
  if (room != rooms_.end() && room->second->full()) return Error{"the room is full"};
  return claims;
}

signal::Response RoomManager::on_request(const signal::Request& request) {
  const Target target =
      parse_target(std::string_view(request.target().data(), request.target().size()));
  // The client asks here why an upgrade failed. The single peer connection
  // path is not served, so the client falls back to /rtc.
  if (target.path == "/rtc/v1/validate") {
    return signal::text_response(request, http::status::not_found, "v1 signalling is not served");
  }
  // Returns 200 "success" or 401 with the reason from `admit`, so the client learns why its
  // upgrade failed.
  if (target.path == "/rtc/validate") {
    const auto admitted = admit(target.param("access_token"), target.resuming());
    if (!admitted)
      return signal::text_response(request, http::status::unauthorized, admitted.error());
    return signal::text_response(request, http::status::ok, "success");
  }
  // The prefix is stripped, and the remaining path selects the RoomService method.
  if (target.path.starts_with(api::kRoomServicePrefix)) {
    return api::handle_room_service(
        *this, request, target.path.substr(api::kRoomServicePrefix.size()), now_seconds());
  }
  return signal::text_response(request, http::status::not_found, "not found");
}

signal::HttpHandlers::UpgradeDecision RoomManager::on_upgrade(const signal::Request& request) {
  const Target target =
      parse_target(std::string_view(request.target().data(), request.target().size()));
  if (target.path != "/rtc") {
    return {.refusal = signal::text_response(request, http::status::not_found, "not found"),
            .on_connected = {}};
  }
  const bool resuming = target.resuming();
  auto admitted = admit(target.param("access_token"), resuming);
  if (!admitted) {
    return {.refusal = signal::text_response(request, http::status::unauthorized, admitted.error()),
            .on_connected = {}};
  }
  // Auto-subscribe is on unless the parameter is exactly "0".
  const bool auto_subscribe = target.param("auto_subscribe") != "0";
  if (resuming) {
    // The session goes on over this socket with its peer connections. One
    // that is gone, or not this identity's, cannot: the client is told to
    // join afresh, which replaces any old participant of that identity.
    return {.refusal = std::nullopt,
            .on_connected =
                [this, identity = admitted->identity, room_name = admitted->video.room,
                 sid = target.param("sid")](std::shared_ptr<signal::Connection> connection) {
                  // The room is looked up again by name, because it may have emptied and been
                  // erased while the handshake ran.
                  const auto room = rooms_.find(room_name);
                  if (!closing_ && room != rooms_.end() &&
                      room->second->resume(connection, identity, sid)) {
                    return;
                  }
                  // The connection is started with no handlers, only so that the join-afresh
                  // message can be sent before it closes.
                  connection->start({});
                  connection->send(join_afresh_request().SerializeAsString());
                  connection->close();
                }};
  }
  return {.refusal = std::nullopt,
          .on_connected = [this, claims = std::move(*admitted),
                           auto_subscribe](std::shared_ptr<signal::Connection> connection) {
            // Checked again: rooms may have filled, or the server begun to
            // shut down, while the handshake ran.
            if (closing_) return connection->close();
            const auto& name = claims.video.room;
            auto it = rooms_.find(name);
            if (it == rooms_.end()) {
              // `admit` checked the room count before the handshake, and another join may have
              // made a room since.
              if (rooms_.size() >= settings_.max_rooms) return connection->close();
              auto room = std::make_unique<Room>(
                  io_, name, settings_.room,
                  [this](const std::string& room_name) {
                    const auto found = rooms_.find(room_name);
                    // A participant may have joined between the room emptying and this callback
                    // running, and the room may already be gone; in either case it stays as it is.
                    if (found == rooms_.end() || found->second->size() != 0) return;
                    livekit::WebhookEvent finished;
                    finished.set_event("room_finished");
                    *finished.mutable_room() = found->second->info();
                    // The room's info is copied into the event before the erase, which destroys
                    // the Room.
                    rooms_.erase(found);
                    notify(std::move(finished));
                  },
                  [this](livekit::WebhookEvent event) { notify(std::move(event)); });
              // room_started is reported only once the room is in the map.
              it = rooms_.emplace(name, std::move(room)).first;
              livekit::WebhookEvent started;
              started.set_event("room_started");
              *started.mutable_room() = it->second->info();
              notify(std::move(started));
            }
            // The room may have filled while the handshake ran.
            if (it->second->full()) return connection->close();
            it->second->join(std::move(connection), claims, auto_subscribe);
          }};
}

}  // namespace ostrel::media::room
