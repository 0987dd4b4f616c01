// Voice rooms of community channels: media grants, screen-share
// announcements, occupancy read from the media server's live rooms, and the
// media side of voice moderation.
#include "calls/voice.hpp"

#include <chrono>
#include <set>

#include "api/request_checks.hpp"
#include "calls/calls.hpp"
#include "calls/media_server.hpp"
#include "core/log.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {
namespace {

// Copies the three configured values into MediaSettings in declaration order (url, key, secret).
// If any of them is empty, configured() is false, and the routes below then answer 503 or skip the
// media server.
media::MediaSettings media_settings(App& app) {
  const auto& config = app.config();
  return {config.media_url, config.media_api_key, config.media_api_secret};
}

// A voice channel of a community the caller belongs to and may see; 404 for
// anything else, as for every channel the caller cannot read.
ChannelRef voice_channel(App& app, Call& call, const std::string& user_id, Membership& m) {
  // The checks run in a fixed order. A missing or non-community channel, or one the caller cannot
  // view, gives the same 404. The VOICE kind is checked only after visibility, so a hidden text
  // channel stays a 404 instead of revealing itself with a 400. `m` is filled for the caller's own
  // permission checks.
  std::string id = id_param(call, "channelId", "Channel");
  auto channel = find_channel(app, id);
  if (!channel || !channel->community_id) fail_not_found("Channel");
  m = membership(app, *channel->community_id, user_id);
  if (!m.member() || !can_view(m, channel->is_private)) fail_not_found("Channel");
  if (channel->kind != "VOICE") fail_invalid("This channel is not a voice channel");
  return *channel;
}

// A member row that is not found reads as not muted.
bool voice_muted(App& app, const Membership& m) {
  SQLite::Statement q(app.db(), "SELECT voice_muted FROM members WHERE id = ?");
  q.bind(1, m.member_id);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
}

// Lists every voice channel of the community, private ones included, because a moderated member
// may be in any of them.
std::vector<std::string> voice_channels(App& app, const std::string& community_id) {
  SQLite::Statement q(app.db(),
                      "SELECT id FROM channels WHERE community_id = ? AND kind = 'VOICE'");
  q.bind(1, community_id);
  std::vector<std::string> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  return ids;
}

// What the RoomService calls of one request need, taken on the event loop so
// that the calls themselves can run on a worker thread (App::off_loop).
struct MediaCall {
  // Taken on the event loop, because the worker must not touch the App.
  media::MediaSettings settings;
  // One timestamp for the whole request, so every server token of its RoomService calls is dated
  // alike.
  std::int64_t now = 0;
  Result<json> operator()(const std::string& method, const json& body,
                          const std::string& room) const {
    // The room is passed on so that each call's server token covers just that room; ListRooms
    // passes "" for every room.
    return media::call_room_service(settings, method, body, room, now);
  }
};

MediaCall media_call(App& app) { return {media_settings(app), media::now_seconds()}; }

// The participants of a room as the media server lists them.
Result<std::vector<json>> live_participants(const MediaCall& call, const std::string& room) {
  // An answer with no "participants" array yields an empty list rather than an error. Only a
  // failed call is an error.
  auto answer = call("ListParticipants", {{"room", room}}, room);
  if (!answer) return Error{answer.error()};
  std::vector<json> list;
  if (answer->contains("participants") && (*answer)["participants"].is_array()) {
    for (auto& participant : (*answer)["participants"]) list.push_back(participant);
  }
  return list;
}

// Warnings gathered on a worker thread, logged back on the event loop.
using Warnings = std::vector<std::pair<std::string, json>>;
// Called only from the completion callbacks, so log output happens back on the event loop.
void log_all(const Warnings& warnings) {
  for (const auto& [event, fields] : warnings) log::warn(event, fields);
}

// With `unmuted` set, a track of that source counts only if its "muted" flag is false or absent;
// one such track is enough. Example: two MICROPHONE tracks, one muted and one not, give true.
bool has_track(const json& participant, std::string_view source, bool unmuted) {
  if (!participant.contains("tracks") || !participant["tracks"].is_array()) return false;
  for (const auto& track : participant["tracks"]) {
    if (track.value("source", "") != source) continue;
    if (!unmuted || !track.value("muted", false)) return true;
  }
  return false;
}

// Audio of everybody in the room but `identity`: microphones and screen-share sound.
std::vector<std::string> audio_of_others(const std::vector<json>& participants,
                                         const std::string& identity) {
  // Collects track sids, not participants. The excluded identity's own tracks are skipped, so
  // nobody is cut off from their own audio.
  std::vector<std::string> sids;
  for (const auto& participant : participants) {
    if (participant.value("identity", "") == identity) continue;
    for (const auto& track : participant.value("tracks", json::array())) {
      const std::string source = track.value("source", "");
      if (source == "MICROPHONE" || source == "SCREEN_SHARE_AUDIO") {
        sids.push_back(track.value("sid", ""));
      }
    }
  }
  return sids;
}

// Stops or resumes forwarding these tracks to the member (RoomService
// UpdateSubscriptions, which a real deployment serves the same way).
void forward_audio(const MediaCall& call, const std::string& room, const std::string& identity,
                   const std::vector<std::string>& track_sids, bool forward, Warnings& warnings) {
  // Nothing to change, so no request is made.
  if (track_sids.empty()) return;
  auto updated = call(
      "UpdateSubscriptions",
      {{"room", room}, {"identity", identity}, {"trackSids", track_sids}, {"subscribe", forward}},
      room);
  // A failure is recorded rather than thrown, so the caller goes on with the remaining
  // participants and rooms.
  if (!updated)
    warnings.push_back({"voice_deafen_failed", {{"room", room}, {"reason", updated.error()}}});
}

// Reached through the channel's community. A non-member or an identity that is not a user has no
// row and reads as false.
bool deafened_in_channel(App& app, const std::string& channel_id, const std::string& user_id) {
  SQLite::Statement q(app.db(),
                      "SELECT m.voice_deafened FROM members m JOIN channels c "
                      "ON c.community_id = m.community_id WHERE c.id = ? AND m.user_id = ?");
  q.bind(1, channel_id);
  q.bind(2, user_id);
  return q.executeStep() && q.getColumn(0).getInt() != 0;
}

// Members deafened by moderation get none of the room's audio: run when
// somebody joins the room or publishes a track there, as the webhooks report.
Reply keep_deafened_deaf(App& app, const std::string& channel_id) {
  // The deafened set is read here on the event loop and copied into the worker, which reads
  // nothing of the App.
  std::set<std::string> deafened;
  SQLite::Statement q(app.db(),
                      "SELECT m.user_id FROM members m JOIN channels c "
                      "ON c.community_id = m.community_id WHERE c.id = ? AND m.voice_deafened = 1");
  q.bind(1, channel_id);
  while (q.executeStep()) deafened.insert(q.getColumn(0).getString());
  // With nobody deafened in the community, the webhook is acknowledged without asking the media
  // server anything.
  if (deafened.empty()) return Reply::no_content();
  return app.off_loop<Warnings>(
      [call = media_call(app), room = media::channel_room(channel_id), deafened] {
        Warnings warnings;
        const auto participants = live_participants(call, room);
        // An unreachable server still ends in 204. The failure is only logged.
        if (!participants) {
          warnings.push_back(
              {"media_server_unreachable", {{"room", room}, {"reason", participants.error()}}});
          return warnings;
        }
        // Each deafened participant present is unsubscribed from all others' current audio. It is
        // repeated on every join or publish, so newly published tracks are caught too.
        for (const auto& participant : *participants) {
          const std::string identity = participant.value("identity", "");
          if (!deafened.contains(identity)) continue;
          forward_audio(call, room, identity, audio_of_others(*participants, identity), false,
                        warnings);
        }
        return warnings;
      },
      [](Warnings warnings) {
        log_all(warnings);
        return Reply::no_content();
      });
}

// Starts from what the media server reports. The participant's own name becomes displayName only
// when it is non-empty.
json occupant(App& app, const std::string& channel_id, const json& participant) {
  const std::string identity = participant.value("identity", "");
  json o = {
      {"identity", identity},     {"handle", ""},
      {"avatarAssetId", nullptr}, {"microphoneEnabled", has_track(participant, "MICROPHONE", true)},
      {"deafened", false},        {"screenSharing", has_track(participant, "SCREEN_SHARE", false)}};
  if (!participant.value("name", "").empty()) o["displayName"] = participant["name"];
  // When the identity is an existing user, that user's handle, avatar and displayName replace the
  // media server's values.
  if (is_uuid(identity) && user_exists(app, identity)) {
    json user = user_record(app, identity);
    o["handle"] = user["handle"];
    o["avatarAssetId"] = user["avatarAssetId"];
    o["displayName"] = user["displayName"];
  }
  // Deafening is read from the member record, not from the media server.
  o["deafened"] = deafened_in_channel(app, channel_id, identity);
  SQLite::Statement shares(app.db(),
                           "SELECT 1 FROM screen_shares WHERE channel_id = ? AND user_id = ?");
  shares.bind(1, channel_id);
  shares.bind(2, identity);
  // screenSharing is true if the room shows a SCREEN_SHARE track (muted or not) or the user
  // announced a share.
  if (shares.executeStep()) o["screenSharing"] = true;
  return o;
}

// Records or clears the user's announced share in the room's channel.
void announce_share(App& app, const std::string& channel_id, const std::string& user_id,
                    bool active) {
  // Numbered parameters let both statements use the same bind calls. ?3 is bound only for the
  // insert, and clearing a share that was never announced deletes nothing.
  SQLite::Statement q(app.db(),
                      active ? "INSERT OR REPLACE INTO screen_shares (channel_id, user_id, "
                               "started_at) VALUES (?1, ?2, ?3)"
                             : "DELETE FROM screen_shares WHERE channel_id = ?1 AND user_id = ?2");
  q.bind(1, channel_id);
  q.bind(2, user_id);
  if (active) q.bind(3, app.clock().now_ms());
  q.exec();
}

// Everybody in a room of the media server, counted over all its rooms; the
// real server names the field num_participants, ours numParticipants.
std::int64_t people_in_rooms(const MediaCall& call) {
  // A failed ListRooms counts as 0, the same as an empty server.
  auto answer = call("ListRooms", json::object(), "");
  if (!answer) return 0;
  std::int64_t count = 0;
  if (answer->contains("rooms") && (*answer)["rooms"].is_array()) {
    for (const auto& room : (*answer)["rooms"]) {
      // Both spellings are read per room. Example: rooms {numParticipants: 3} and
      // {num_participants: 2} give 5.
      for (const char* key : {"numParticipants", "num_participants"}) {
        if (room.contains(key) && room[key].is_number_integer())
          count += room[key].get<std::int64_t>();
      }
    }
  }
  return count;
}

// Room events from the media server (LiveKit webhooks). A call's room that
// empties, because its people left or their connections dropped without a
// word, ends the call once the grace time shows nobody came back.
Reply receive_webhook(App& app, Call& call) {
  // The signature covers the exact raw body, so verification comes before parsing. The reason is
  // only logged; the sender gets a generic 401.
  const std::string& body = call.request.body();
  if (auto verified = media::verify_webhook(media_settings(app), call.header("Authorization"), body,
                                            media::now_seconds());
      !verified) {
    log::warn("media_webhook_refused", {{"reason", verified.error()}});
    throw ApiError{401, "The webhook is not signed by the media server", "UNAUTHORIZED"};
  }
  // Parsing without exceptions yields a discarded value on bad JSON, which fails the object check
  // and becomes a 400.
  const json event = json::parse(body, nullptr, false);
  if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) {
    fail_invalid("The webhook body is not a room event");
  }
  const std::string name = event["event"];
  const json room = event.value("room", json::object());
  const std::string room_name = room.is_object() ? room.value("name", "") : "";
  // The room name for an empty id is used as the prefix, and the rest of the name is the id.
  const std::string channel_prefix = media::channel_room("");
  if (room_name.starts_with(channel_prefix)) {
    // Only joins and new tracks bring audio a deafened member could hear. Other channel-room
    // events are acknowledged and ignored.
    if (name == "participant_joined" || name == "track_published") {
      return keep_deafened_deaf(app, room_name.substr(channel_prefix.size()));
    }
    return Reply::no_content();
  }
  const std::string call_prefix = media::call_room("");
  // Rooms of neither kind are acknowledged with 204 so the sender does not retry them.
  if (!room_name.starts_with(call_prefix)) return Reply::no_content();
  const std::string call_id = room_name.substr(call_prefix.size());
  // Protobuf JSON leaves a zero count out.
  const json count = room.value("numParticipants", room.value("num_participants", json(0)));
  // A count that is not an integer is also taken as an empty room.
  const bool nobody = !count.is_number_integer() || count.get<std::int64_t>() <= 0;
  // Example: participant_left with a count of 1 changes nothing; with the count absent it notes an
  // empty room. Events other than these three are ignored.
  if (name == "room_finished" || (name == "participant_left" && nobody)) {
    note_call_room(app, call_id, true);
  } else if (name == "participant_joined") {
    note_call_room(app, call_id, false);
  }
  return Reply::no_content();
}

}  // namespace

void add_voice_routes(App& app) {
  // The webhook route has no user authentication; verify_webhook is its only check.
  app.route("POST", "/v1/media/webhook", [&app](Call& call) { return receive_webhook(app, call); });

  // Runs on a worker thread (the overview asks it off the event loop), so it
  // reads nothing of the application: the settings are fixed at start, and
  // the server token is dated by the system's clock.
  app.hooks().voice_participant_count = [settings = media_settings(app)] {
    // Without settings it answers 0 and makes no network call.
    if (!settings.configured()) return std::int64_t{0};
    // The time is read from the system clock here instead of through the App, keeping the worker
    // away from application state.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return people_in_rooms(MediaCall{settings, now});
  };

  // A call's room: its caller and the recipients who answered may speak and share.
  app.route("POST", "/v1/calls/{callId}/media-token", [&app](Call& call) {
    // Access to the call room is checked before the 503 check, so an outsider gets the access
    // error even when media is down.
    AuthUser user = app.require_user(call);
    CallRoom room = require_call_room(app, id_param(call, "callId", "Call"), user.user_id);
    const auto settings = media_settings(app);
    if (!settings.configured()) {
      throw ApiError{503, "Calls are unavailable right now", "MEDIA_UNAVAILABLE"};
    }
    json person = user_record(app, user.user_id);
    // displayName falls back to the handle when the record has no displayName key. Everybody in a
    // call room may speak and share.
    media::JoinGrant grant{
        .identity = user.user_id,
        .name = person.value("displayName", person.value("handle", "")),
        .room = media::call_room(room.call_id),
        .can_speak = true,
        .can_share_screen = true,
    };
    return Reply::ok({{"url", settings.url},
                      {"token", media::join_token(settings, grant, media::now_seconds())},
                      {"canSpeak", true},
                      {"screenShareAvailable", true}});
  });

  app.route("POST", "/v1/calls/{callId}/screen-share", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    CallRoom room = require_call_room(app, id_param(call, "callId", "Call"), user.user_id);
    // The body is validated against the schema before `active` is read as a bool. The share is
    // recorded against the call room's channel.
    json body = checked_body(app, call, "screenShareSchema");
    announce_share(app, room.channel_id, user.user_id, body["active"].get<bool>());
    return Reply::no_content();
  });

  app.route("POST", "/v1/channels/{channelId}/media-token", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    Membership m;
    ChannelRef channel = voice_channel(app, call, user.user_id, m);
    // The permission error comes before the 503 for unconfigured media.
    require_permission(m, perm::kConnectVoice, "join this voice channel");
    const auto settings = media_settings(app);
    if (!settings.configured()) {
      throw ApiError{503, "Voice channels are unavailable right now", "MEDIA_UNAVAILABLE"};
    }
    json person = user_record(app, user.user_id);
    media::JoinGrant grant{
        .identity = user.user_id,
        .name = person.value("displayName", person.value("handle", "")),
        .room = media::channel_room(channel.id),
        .can_speak = m.holds(perm::kSpeak) && !voice_muted(app, m),
        .can_share_screen = m.holds(perm::kShareScreen),
    };
    return Reply::ok({{"url", settings.url},
                      {"token", media::join_token(settings, grant, media::now_seconds())},
                      {"canSpeak", grant.can_speak},
                      {"screenShareAvailable", grant.can_share_screen}});
  });

  app.route("POST", "/v1/channels/{channelId}/screen-share", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    Membership m;
    ChannelRef channel = voice_channel(app, call, user.user_id, m);
    // The body is checked before the permission, so a malformed request from a member without
    // kShareScreen gets the body error first.
    json body = checked_body(app, call, "screenShareSchema");
    require_permission(m, perm::kShareScreen, "share your screen");
    announce_share(app, channel.id, user.user_id, body["active"].get<bool>());
    return Reply::no_content();
  });
}

// Visible voice channels are read on the event loop in channel order (position, then creation).
// Only the participant listing goes to the worker.
Reply voice_occupancy(App& app, const Membership& m) {
  SQLite::Statement q(app.db(),
                      "SELECT id, is_private FROM channels WHERE community_id = ? AND kind = "
                      "'VOICE' ORDER BY position, created_at");
  q.bind(1, m.community_id);
  std::vector<std::string> channels;
  while (q.executeStep()) {
    if (can_view(m, q.getColumn(1).getInt() != 0)) channels.push_back(q.getColumn(0).getString());
  }
  // Per channel: its room's participants, or why they could not be listed.
  using Rooms = std::vector<Result<std::vector<json>>>;
  // Read here, so the worker need not look at the App to know whether to call out.
  const bool configured = media_settings(app).configured();
  return app.off_loop<Rooms>(
      [call = media_call(app), channels, configured] {
        Rooms rooms;
        for (const auto& id : channels) {
          // Exactly one entry per channel, in order, so rooms[i] belongs to channels[i] below.
          // Unconfigured media gives empty rooms without network calls.
          rooms.push_back(configured ? live_participants(call, media::channel_room(id))
                                     : Result<std::vector<json>>(std::vector<json>{}));
        }
        return rooms;
      },
      [&app, channels](Rooms rooms) {
        json list = json::array();
        for (std::size_t i = 0; i < channels.size(); ++i) {
          json occupants = json::array();
          // A room that could not be listed still appears, with no occupants, after a warning.
          if (!rooms[i]) {
            log::warn("media_server_unreachable",
                      {{"room", media::channel_room(channels[i])}, {"reason", rooms[i].error()}});
          } else {
            for (const auto& participant : *rooms[i]) {
              occupants.push_back(occupant(app, channels[i], participant));
            }
          }
          list.push_back({{"channelId", channels[i]}, {"occupants", occupants}});
        }
        return Reply::ok(list);
      });
}

// Without media settings, or for any other action, it answers 204 at once. The service's own
// record is already the caller's concern.
Reply moderate_voice(App& app, const std::string& community_id, const std::string& user_id,
                     const std::string& action) {
  const auto settings = media_settings(app);
  if (!settings.configured()) return Reply::no_content();
  if (action != "MUTE" && action != "UNMUTE" && action != "KICK" && action != "BAN" &&
      action != "DEAFEN" && action != "UNDEAFEN") {
    return Reply::no_content();
  }
  // MUTE takes the microphone right away in the rooms the member is in, so
  // that the member cannot unmute by themselves; UNMUTE gives it back.
  const Membership target = membership(app, community_id, user_id);
  // The permission is computed once for every room. MUTE always yields can_speak false, and UNMUTE
  // restores speaking only when the member's roles hold kSpeak. Screen sharing follows the roles
  // either way.
  const json permission = media::participant_permission(
      action == "UNMUTE" && target.holds(perm::kSpeak), target.holds(perm::kShareScreen));
  std::vector<std::string> rooms;
  // Every voice channel, private ones included, since the member may be connected to any of them.
  for (const auto& channel_id : voice_channels(app, community_id)) {
    rooms.push_back(media::channel_room(channel_id));
  }
  return app.off_loop<Warnings>(
      [call = media_call(app), rooms, user_id, action, permission] {
        Warnings warnings;
        for (const auto& room : rooms) {
          const auto participants = live_participants(call, room);
          if (!participants) {
            warnings.push_back(
                {"media_server_unreachable", {{"room", room}, {"reason", participants.error()}}});
            continue;
          }
          for (const auto& participant : *participants) {
            // The same identity may show up in several rooms; each one is handled.
            if (participant.value("identity", "") != user_id) continue;
            if (action == "DEAFEN" || action == "UNDEAFEN") {
              forward_audio(call, room, user_id, audio_of_others(*participants, user_id),
                            action == "UNDEAFEN", warnings);
            } else if (action == "MUTE" || action == "UNMUTE") {
              auto updated =
                  call("UpdateParticipant",
                       {{"room", room}, {"identity", user_id}, {"permission", permission}}, room);
              if (!updated) {
                warnings.push_back(
                    {"voice_mute_failed", {{"room", room}, {"reason", updated.error()}}});
              }
              // UNMUTE only gives back the right; the member's tracks stay as they are, for the
              // member to unmute.
              if (action == "UNMUTE") continue;
              for (const auto& track : participant.value("tracks", json::array())) {
                // Tracks already muted are skipped, saving a call each.
                if (track.value("source", "") != "MICROPHONE" || track.value("muted", false))
                  continue;
                auto muted = call("MutePublishedTrack",
                                  {{"room", room},
                                   {"identity", user_id},
                                   {"trackSid", track.value("sid", "")},
                                   {"muted", true}},
                                  room);
                if (!muted) {
                  warnings.push_back(
                      {"voice_mute_failed", {{"room", room}, {"reason", muted.error()}}});
                }
              }
            } else {
              // KICK and BAN act the same here: the member is removed from the room.
              auto removed =
                  call("RemoveParticipant", {{"room", room}, {"identity", user_id}}, room);
              if (!removed) {
                warnings.push_back(
                    {"voice_remove_failed", {{"room", room}, {"reason", removed.error()}}});
              }
            }
          }
        }
        // Warnings come back to be logged on the event loop, and the reply is 204 whatever failed.
        return warnings;
      },
      [](Warnings warnings) {
        log_all(warnings);
        return Reply::no_content();
      });
}

}  // namespace ostrel::api
