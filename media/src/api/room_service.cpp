/*
 * Serves the RoomService RPCs over HTTP in Twirp style: each call is a POST whose body is protobuf
 * or, when the content type starts with application/json, JSON, and the reply uses the same
 * encoding. The method check comes first, then the bearer token is verified against the room
 * manager's keys, then the body is parsed and the claims are checked against the method's scope
 * before any room is read or changed. Errors go out as Twirp JSON with an HTTP status and code.
 * Rooms are found by name in the manager's map and changed through the Room's methods.
 */
#include "api/room_service.hpp"

#include <google/protobuf/util/json_util.h>

#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "auth/token.hpp"
#include "livekit.pb.h"
#include "room/room_manager.hpp"

namespace ostrel::media::api {
namespace {

namespace http = boost::beast::http;

struct Call {
  const signal::Request& request;
  bool json;
};

// Twirp's error shape: {"code": "...", "msg": "..."}.
signal::Response twirp_error(const signal::Request& request, http::status status, const char* code,
                             const std::string& message) {
  signal::Response response{status, request.version()};
  response.set(http::field::content_type, "application/json");
  response.keep_alive(request.keep_alive());
  response.body() = nlohmann::json{{"code", code}, {"msg", message}}.dump();
  return response;
}

bool read(const Call& call, google::protobuf::Message& message) {
  if (!call.json) return message.ParseFromString(call.request.body());
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  // An empty JSON body is read as {} so a request with no fields parses as the default message;
  // unknown fields are ignored.
  const std::string body = call.request.body().empty() ? "{}" : call.request.body();
  return google::protobuf::util::JsonStringToMessage(body, &message, options).ok();
}

signal::Response reply(const Call& call, const google::protobuf::Message& message) {
  signal::Response response{http::status::ok, call.request.version()};
  response.keep_alive(call.request.keep_alive());
  if (call.json) {
    response.set(http::field::content_type, "application/json");
    google::protobuf::util::JsonPrintOptions options;
    // Zero, false and empty fields are printed too, so a JSON client sees every field.
    options.always_print_primitive_fields = true;
    std::string body;
    (void)google::protobuf::util::MessageToJsonString(message, &body, options);
    response.body() = std::move(body);
  } else {
    response.set(http::field::content_type, "application/protobuf");
    response.body() = message.SerializeAsString();
  }
  return response;
}

}  // namespace

signal::Response handle_room_service(room::RoomManager& rooms, const signal::Request& request,
                                     std::string_view method, std::int64_t now_seconds) {
  if (request.method() != http::verb::post) {
    return twirp_error(request, http::status::method_not_allowed, "bad_route", "use POST");
  }
  const std::string content_type(request[http::field::content_type]);
  // A prefix match, so application/json; charset=utf-8 counts as JSON; any other content type, or
  // none, means protobuf.
  const Call call{request, content_type.starts_with("application/json")};

  const std::string authorization(request[http::field::authorization]);
  if (!authorization.starts_with("Bearer ")) {
    return twirp_error(request, http::status::unauthorized, "unauthenticated", "no server token");
  }
  // substr(7) drops the seven characters of "Bearer " including its space.
  const auto claims =
      auth::verify(std::string_view(authorization).substr(7), rooms.settings().keys, now_seconds);
  if (!claims)
    return twirp_error(request, http::status::unauthorized, "unauthenticated", claims.error());
  // Scope failures are 403, as against the 401 above for a missing or invalid token.
  const auto refuse = [&](const Status& status) {
    return twirp_error(request, http::status::forbidden, "permission_denied", status.error());
  };
  const auto malformed = [&] {
    return twirp_error(request, http::status::bad_request, "malformed",
                       "the request body is not valid");
  };
  const auto find_room = [&](const std::string& name) -> room::Room* {
    const auto it = rooms.rooms().find(name);
    return it == rooms.rooms().end() ? nullptr : it->second.get();
  };
  const auto not_found = [&](const char* what) {
    return twirp_error(request, http::status::not_found, "not_found", what);
  };

  if (method == "ListRooms") {
    livekit::ListRoomsRequest in;
    if (!read(call, in)) return malformed();
    // Listing is checked against a list right rather than one room's admin right.
    if (const auto allowed = auth::authorize_list(*claims); !allowed) return refuse(allowed);
    livekit::ListRoomsResponse out;
    for (const auto& [name, room] : rooms.rooms()) {
      // An empty names list returns every room; otherwise only rooms named in it, and names with
      // no room are skipped.
      if (in.names_size() > 0 &&
          std::find(in.names().begin(), in.names().end(), name) == in.names().end()) {
        continue;
      }
      *out.add_rooms() = room->info();
    }
    return reply(call, out);
  }
  if (method == "ListParticipants") {
    livekit::ListParticipantsRequest in;
    if (!read(call, in)) return malformed();
    if (const auto allowed = auth::authorize_admin(*claims, in.room()); !allowed)
      return refuse(allowed);
    livekit::ListParticipantsResponse out;
    // A room nobody is in is an empty list, as occupancy queries expect.
    if (auto* room = find_room(in.room())) {
      for (auto& participant : room->participants())
        *out.add_participants() = std::move(participant);
    }
    return reply(call, out);
  }
  if (method == "GetParticipant" || method == "RemoveParticipant") {
    livekit::RoomParticipantIdentity in;
    if (!read(call, in)) return malformed();
    if (const auto allowed = auth::authorize_admin(*claims, in.room()); !allowed)
      return refuse(allowed);
    auto* room = find_room(in.room());
    livekit::ParticipantInfo found;
    // A missing room and a missing participant give the same not_found.
    if (room == nullptr || room->find(in.identity(), found) == nullptr) {
      return not_found("participant not found");
    }
    if (method == "GetParticipant") return reply(call, found);
    // RemoveParticipant reuses the lookup above and replies with an empty message.
    room->remove(in.identity(), livekit::PARTICIPANT_REMOVED);
    return reply(call, livekit::RemoveParticipantResponse());
  }
  if (method == "MutePublishedTrack") {
    livekit::MuteRoomTrackRequest in;
    if (!read(call, in)) return malformed();
    if (const auto allowed = auth::authorize_admin(*claims, in.room()); !allowed)
      return refuse(allowed);
    auto* room = find_room(in.room());
    if (room == nullptr || !room->mute_track(in.identity(), in.track_sid(), in.muted())) {
      return not_found("track not found");
    }
    // Looked up again after muting so the reply shows the track's new state; if the sid is not
    // among the tracks, the reply's track stays unset.
    livekit::ParticipantInfo participant;
    room->find(in.identity(), participant);
    livekit::MuteRoomTrackResponse out;
    for (const auto& track : participant.tracks()) {
      if (track.sid() == in.track_sid()) *out.mutable_track() = track;
    }
    return reply(call, out);
  }
  if (method == "UpdateParticipant") {
    // Rights only; names, metadata and attributes stay as the token gave them.
    livekit::UpdateParticipantRequest in;
    if (!read(call, in)) return malformed();
    if (const auto allowed = auth::authorize_admin(*claims, in.room()); !allowed)
      return refuse(allowed);
    auto* room = find_room(in.room());
    livekit::ParticipantInfo found;
    if (room == nullptr || room->find(in.identity(), found) == nullptr) {
      return not_found("participant not found");
    }
    if (in.has_permission()) {
      room->update_permission(in.identity(), in.permission());
      // Read again after the update so the reply carries the new permission; without a permission
      // the participant is returned unchanged.
      room->find(in.identity(), found);
    }
    return reply(call, found);
  }
  if (method == "UpdateSubscriptions") {
    livekit::UpdateSubscriptionsRequest in;
    if (!read(call, in)) return malformed();
    if (const auto allowed = auth::authorize_admin(*claims, in.room()); !allowed)
      return refuse(allowed);
    // Top-level sids and those grouped per participant are merged into one list, duplicates kept,
    // and applied to the single identity of the request.
    std::vector<std::string> track_sids(in.track_sids().begin(), in.track_sids().end());
    for (const auto& tracks : in.participant_tracks()) {
      track_sids.insert(track_sids.end(), tracks.track_sids().begin(), tracks.track_sids().end());
    }
    auto* room = find_room(in.room());
    if (room == nullptr || !room->update_subscriptions(in.identity(), track_sids, in.subscribe())) {
      return not_found("participant not found");
    }
    return reply(call, livekit::UpdateSubscriptionsResponse());
  }
  // Any other method name is a 404 bad_route, reached only after the token was verified.
  return twirp_error(request, http::status::not_found, "bad_route", "no such method");
}

}  // namespace ostrel::media::api
