/*
 * Handles the HTTP routes and timed sweeps for calls, keeping each call's state in the calls table
 * and each person's part in call_members. Each call handler first settles ringing that ran out
 * through expire_calls, then loads the call and the user's place with find_for, checks the pair of
 * statuses, writes inside a write transaction and tells every person through tell_changed or
 * finish. Each path to a final status here goes through finish, which stores the conversation line
 * and sends the events after its transaction commits. Empty-room reports are stored by
 * note_call_room and acted on by end_abandoned_calls, which asks the media server off the event
 * loop before ending a call.
 */
#include "calls/calls.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdio>

#include "api/request_checks.hpp"
#include "calls/media_server.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "messaging/messaging.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

namespace {

// A call as the handlers need it; channel_id holds the calls table's conversation_id.
struct CallRow {
  std::string id;
  std::string channel_id;
  std::string caller_id;
  std::string status;
  // A NULL answered_at is read as 0, and finish then counts the call's length as zero.
  std::int64_t answered_at = 0;  // 0: not answered
};

// The user's place in a call: the caller, or a recipient with their status.
struct Place {
  // Read from call_members.is_caller, where any non-zero value counts as the caller.
  bool caller = false;
  std::string status;  // PENDING, ACCEPTED, DECLINED, EXPIRED (the caller: ACCEPTED)
};

// Nullable millisecond timestamps become JSON null instead of a time.
json time_or_null(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  return iso8601(column.getInt64());
}

// RINGING and ACTIVE are the statuses that finish's update and the handlers treat as still open.
bool is_open(std::string_view status) { return status == "RINGING" || status == "ACTIVE"; }

// Answers nullopt when no call has that id; a NULL answered_at becomes 0.
std::optional<CallRow> load_call(App& app, const std::string& id) {
  SQLite::Statement q(app.db(),
                      "SELECT conversation_id, caller_id, status, answered_at FROM calls "
                      "WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) return std::nullopt;
  return CallRow{id, q.getColumn(0).getString(), q.getColumn(1).getString(),
                 q.getColumn(2).getString(),
                 q.getColumn(3).isNull() ? 0 : q.getColumn(3).getInt64()};
}

// Whether the user is still a participant of the call's conversation.
bool in_conversation(App& app, const std::string& conversation_id, const std::string& user_id) {
  // For a conversation only its id counts.
  return can_view(app, ChannelRef{conversation_id, std::nullopt, {}, false}, user_id);
}

// nullopt when the user has no call_members row for the call, that is, was neither its caller nor
// one of its recipients.
std::optional<Place> place_of(App& app, const std::string& call_id, const std::string& user_id) {
  SQLite::Statement q(
      app.db(), "SELECT is_caller, status FROM call_members WHERE call_id = ? AND user_id = ?");
  q.bind(1, call_id);
  q.bind(2, user_id);
  if (!q.executeStep()) return std::nullopt;
  return Place{q.getColumn(0).getInt() != 0, q.getColumn(1).getString()};
}

// A request about a call by one of its people, after ringing that ran out
// has been settled. Only the call's people who are still in its conversation
// learn of it.
struct CallRequest {
  std::string user_id;
  CallRow row;
  Place place;
};

// A missing call, a user with no place in it and a user who has since left the conversation all
// get the same not-found answer.
CallRequest find_for(App& app, const std::string& call_id, const std::string& user_id) {
  auto row = load_call(app, call_id);
  if (!row) fail_not_found("Call");
  auto place = place_of(app, call_id, user_id);
  if (!place || !in_conversation(app, row->channel_id, user_id)) fail_not_found("Call");
  return {user_id, *row, *place};
}

// expire_calls runs before the call is loaded, so a call whose ringing time passed is already
// MISSED, or its late recipients EXPIRED, when the handler checks statuses.
CallRequest call_request(App& app, Call& call) {
  AuthUser user = app.require_user(call);
  expire_calls(app);
  return find_for(app, id_param(call, "callId", "Call"), user.user_id);
}

// Builds the JSON sent in replies and events, and fails with not-found when the id is gone. The
// caller appears in full under caller and in no recipients entry.
json call_record(App& app, const std::string& call_id) {
  SQLite::Statement q(app.db(),
                      "SELECT c.conversation_id, c.client_id, c.status, c.expires_at, "
                      "c.answered_at, c.ended_at, c.created_at, c.caller_id, v.kind, v.name "
                      "FROM calls c JOIN conversations v ON v.id = c.conversation_id "
                      "WHERE c.id = ?");
  q.bind(1, call_id);
  if (!q.executeStep()) fail_not_found("Call");
  const std::string channel_id = q.getColumn(0).getString();
  json record{{"id", call_id},
              {"channelId", channel_id},
              {"clientId", q.getColumn(1).getString()},
              {"status", q.getColumn(2).getString()},
              {"expiresAt", iso8601(q.getColumn(3).getInt64())},
              {"answeredAt", time_or_null(q.getColumn(4))},
              {"endedAt", time_or_null(q.getColumn(5))},
              {"createdAt", iso8601(q.getColumn(6).getInt64())},
              {"caller", user_record(app, q.getColumn(7).getString())},
              {"channel",
               {{"id", channel_id},
                {"kind", q.getColumn(8).getString()},
                {"name", text_or_null(q.getColumn(9))}}}};
  // is_caller = 0 leaves out the caller; position keeps the order in which start_call added the
  // recipients.
  SQLite::Statement r(app.db(),
                      "SELECT user_id, status, accepted_at, declined_at FROM call_members "
                      "WHERE call_id = ? AND is_caller = 0 ORDER BY position");
  r.bind(1, call_id);
  json recipients = json::array();
  while (r.executeStep()) {
    recipients.push_back({{"user", user_record(app, r.getColumn(0).getString())},
                          {"status", r.getColumn(1).getString()},
                          {"acceptedAt", time_or_null(r.getColumn(2))},
                          {"declinedAt", time_or_null(r.getColumn(3))}});
  }
  record["recipients"] = std::move(recipients);
  return record;
}

// Includes the caller at position 0, so tell_changed reaches every person of the call, also those
// who declined or expired.
std::vector<std::string> people_of(App& app, const std::string& call_id) {
  SQLite::Statement q(app.db(),
                      "SELECT user_id FROM call_members WHERE call_id = ? ORDER BY position");
  q.bind(1, call_id);
  std::vector<std::string> users;
  while (q.executeStep()) users.push_back(q.getColumn(0).getString());
  return users;
}

// status is matched exactly, e.g. PENDING for recipients still ringing or ACCEPTED for those who
// answered.
std::vector<std::string> recipients_with(App& app, const std::string& call_id,
                                         std::string_view status) {
  SQLite::Statement q(app.db(),
                      "SELECT user_id FROM call_members WHERE call_id = ? AND is_caller = 0 "
                      "AND status = ? ORDER BY position");
  q.bind(1, call_id);
  q.bind(2, std::string(status));
  std::vector<std::string> users;
  while (q.executeStep()) users.push_back(q.getColumn(0).getString());
  return users;
}

// Tells every person of the call its new state.
json tell_changed(App& app, const std::string& call_id) {
  // The record is built once and the same object goes to each person.
  json record = call_record(app, call_id);
  for (const auto& user : people_of(app, call_id)) {
    app.realtime().emit_to_user(user, "call:changed", record);
  }
  return record;
}

// Formats whole seconds, dropping milliseconds, as m:ss below an hour and h:mm:ss from one hour
// on; negative input gives 0:00. For example 65000 ms gives 1:05 and 3725000 ms gives 1:02:05.
std::string duration_text(std::int64_t ms) {
  const std::int64_t seconds = ms < 0 ? 0 : ms / 1000;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
  }
  return text;
}

// The data part names the conversation and the call, so a client can open them from the
// notification.
void notify(App& app, const std::string& to, const std::string& title, const std::string& body,
            const CallRow& row) {
  app.realtime().emit_to_user(
      to, "notification:created",
      {{"title", title},
       {"body", body},
       {"data", {{"type", "CALL"}, {"channelId", row.channel_id}, {"callId", row.id}}}});
}

// Ends an open call with a final status: recipients still ringing expire,
// nobody is in its room any more, the conversation gets its line and every
// person of the call hears of it. Answers the call as it now stands.
json finish(App& app, const CallRow& row, std::string_view status) {
  const std::int64_t now = app.clock().now_ms();
  // Read before the transaction, because the member update below turns these PENDING rows into
  // EXPIRED; on a MISSED call these are the recipients who get a notification.
  const auto ringing = recipients_with(app, row.id, "PENDING");
  {
    auto tx = app.write_transaction();
    // The status guard makes this update change nothing for a call another path has already
    // finished, such as a second request or a sweep.
    SQLite::Statement c(app.db(),
                        "UPDATE calls SET status = ?, ended_at = ? WHERE id = ? "
                        "AND status IN ('RINGING', 'ACTIVE')");
    c.bind(1, std::string(status));
    c.bind(2, now);
    c.bind(3, row.id);
    // No line is stored and no event is sent then; the reply is the call as the other path left
    // it.
    if (c.exec() == 0) return call_record(app, row.id);  // somebody else finished it first
    // Everyone is out of the room; recipients who never answered become EXPIRED, while ACCEPTED
    // and DECLINED rows keep their status.
    SQLite::Statement m(app.db(),
                        "UPDATE call_members SET in_room = 0, status = CASE status "
                        "WHEN 'PENDING' THEN 'EXPIRED' ELSE status END WHERE call_id = ?");
    m.bind(1, row.id);
    m.exec();
    tx.commit();
  }
  // MISSED gets its own message kind; every other final status stores a CALL_EVENT line.
  std::string kind = "CALL_EVENT";
  std::string text;
  if (status == "MISSED") {
    kind = "MISSED_CALL";
    text = "Пропущенный звонок";
  } else if (status == "DECLINED") {
    text = "Звонок отклонён";
  } else if (status == "CANCELED") {
    text = "Звонок отменён";
  } else {
    // Ended calls show their length from answered_at to now; a call never answered counts from now
    // and so shows 0:00.
    text = "Звонок завершён · " + duration_text(now - (row.answered_at ? row.answered_at : now));
  }
  // The line is stored as sent by the caller, with a fresh random id.
  store_message(
      app, {row.channel_id, row.caller_id, crypto::random_uuid(), text, kind, std::nullopt, {}});
  json record = tell_changed(app, row.id);
  // Only recipients who were still ringing get the notification, titled with the caller's display
  // name.
  if (status == "MISSED") {
    const std::string caller = record["caller"]["displayName"].get<std::string>();
    for (const auto& user : ringing) notify(app, user, caller, "Пропущенный звонок", row);
  }
  return record;
}

// Binds at first when given, then call_id and user_id, so sql must take its placeholders in
// exactly that order.
void set_member(App& app, const std::string& call_id, const std::string& user_id,
                std::string_view sql, std::optional<std::int64_t> at = std::nullopt) {
  SQLite::Statement q(app.db(), std::string(sql));
  int index = 1;
  if (at) q.bind(index++, *at);
  q.bind(index++, call_id);
  q.bind(index, user_id);
  q.exec();
}

// True while at least one call_members row of the call has in_room = 1.
bool anybody_in_room(App& app, const std::string& call_id) {
  SQLite::Statement q(app.db(), "SELECT 1 FROM call_members WHERE call_id = ? AND in_room = 1");
  q.bind(1, call_id);
  return q.executeStep();
}

Reply start_call(App& app, Call& call) {
  AuthUser user = app.require_user(call);
  const std::string channel_id = id_param(call, "channelId", "Channel");
  json body = checked_body(app, call, "createCallSchema");
  // clientId is compared lower-cased, so retries differing only in letter case find the same call.
  const std::string client_id = lower(body["clientId"].get<std::string>());
  expire_calls(app);
  // A repeated start (a retry after a lost answer) gets the call it made.
  SQLite::Statement same(
      app.db(), "SELECT id, conversation_id FROM calls WHERE caller_id = ? AND client_id = ?");
  same.bind(1, user.user_id);
  same.bind(2, client_id);
  // A repeated clientId answers 200 with the earlier call, whatever its status now, and runs
  // before any channel check.
  if (same.executeStep()) {
    if (same.getColumn(1).getString() != channel_id) {
      fail_conflict("clientId: Already used for a call in another conversation");
    }
    return Reply::ok(call_record(app, same.getColumn(0).getString()));
  }
  auto channel = find_channel(app, channel_id);
  if (!channel || !can_view(app, *channel, user.user_id)) fail_not_found("Channel");
  // A channel that belongs to a community cannot hold a call.
  if (channel->community_id) fail_invalid("Calls are made in direct and group conversations only");
  // At most one open call per conversation; a second start conflicts with the CALL_IN_PROGRESS
  // code.
  SQLite::Statement open(app.db(),
                         "SELECT 1 FROM calls WHERE conversation_id = ? "
                         "AND status IN ('RINGING', 'ACTIVE')");
  open.bind(1, channel_id);
  if (open.executeStep()) fail_conflict("This conversation already has a call", "CALL_IN_PROGRESS");
  // Recipients are all other participants in order of joining, with the user id breaking ties;
  // this order becomes their position.
  SQLite::Statement others(
      app.db(),
      "SELECT user_id FROM conversation_participants WHERE conversation_id = ? "
      "AND user_id <> ? ORDER BY joined_at, user_id");
  others.bind(1, channel_id);
  others.bind(2, user.user_id);
  std::vector<std::string> recipients;
  while (others.executeStep()) recipients.push_back(others.getColumn(0).getString());
  if (recipients.empty()) fail_conflict("Nobody else is in this conversation to call");

  const std::string id = crypto::random_uuid();
  const std::int64_t now = app.clock().now_ms();
  {
    auto tx = app.write_transaction();
    SQLite::Statement c(app.db(),
                        "INSERT INTO calls (id, conversation_id, caller_id, client_id, status, "
                        "expires_at, created_at) VALUES (?, ?, ?, ?, 'RINGING', ?, ?)");
    c.bind(1, id);
    c.bind(2, channel_id);
    c.bind(3, user.user_id);
    c.bind(4, client_id);
    // Ringing ends call_ring_seconds after creation, e.g. 30 gives now + 30000 ms; expire_calls
    // compares expires_at with the clock.
    c.bind(5, now + std::int64_t{app.config().call_ring_seconds} * 1000);
    c.bind(6, now);
    c.exec();
    // Positions start at 0 for the caller and count up through the recipients in the order above.
    int position = 0;
    auto add = [&](const std::string& who, bool caller) {
      SQLite::Statement m(
          app.db(),
          "INSERT INTO call_members (call_id, user_id, position, is_caller, status, "
          "in_room) VALUES (?, ?, ?, ?, ?, ?)");
      m.bind(1, id);
      m.bind(2, who);
      m.bind(3, position++);
      m.bind(4, caller ? 1 : 0);
      // The caller is entered as ACCEPTED and already in the room; recipients start PENDING and
      // outside it.
      m.bind(5, caller ? "ACCEPTED" : "PENDING");
      m.bind(6, caller ? 1 : 0);
      m.exec();
    };
    add(user.user_id, true);
    for (const auto& recipient : recipients) add(recipient, false);
    tx.commit();
  }
  json record = call_record(app, id);
  const std::string caller_name = record["caller"]["displayName"].get<std::string>();
  const CallRow row{id, channel_id, user.user_id, "RINGING", 0};
  // Each recipient gets both the incoming-call event and a notification; the caller only gets the
  // reply.
  for (const auto& recipient : recipients) {
    app.realtime().emit_to_user(recipient, "call:incoming", record);
    notify(app, recipient, caller_name, "Входящий звонок", row);
  }
  // 201 for a new call, while a repeated clientId above answers 200.
  return Reply::ok(record, 201);
}

Reply accept_call(App& app, Call& call) {
  // Only a PENDING recipient of an open call gets past these checks.
  auto [user_id, row, place] = call_request(app, call);
  if (!is_open(row.status)) fail_conflict("This call is over");
  if (place.caller) fail_conflict("The caller cannot answer their own call");
  if (place.status != "PENDING") fail_conflict("You have already answered this call");
  const std::int64_t now = app.clock().now_ms();
  {
    auto tx = app.write_transaction();
    // The member row and the call row are committed together in one transaction.
    set_member(app, row.id, user_id,
               "UPDATE call_members SET status = 'ACCEPTED', accepted_at = ?, in_room = 1 "
               "WHERE call_id = ? AND user_id = ?",
               now);
    // Only the first acceptance moves RINGING to ACTIVE and sets answered_at; later acceptances on
    // an ACTIVE call leave both unchanged.
    SQLite::Statement c(app.db(),
                        "UPDATE calls SET status = 'ACTIVE', answered_at = ? WHERE id = ? "
                        "AND status = 'RINGING'");
    c.bind(1, now);
    c.bind(2, row.id);
    c.exec();
    tx.commit();
  }
  return Reply::ok(tell_changed(app, row.id));
}

Reply decline_call(App& app, Call& call) {
  auto [user_id, row, place] = call_request(app, call);
  if (!is_open(row.status)) fail_conflict("This call is over");
  // The caller's side of a ringing call goes through cancel_call instead.
  if (place.caller) fail_conflict("The caller cancels a call instead of declining it");
  if (place.status != "PENDING") fail_conflict("You have already answered this call");
  set_member(app, row.id, user_id,
             "UPDATE call_members SET status = 'DECLINED', declined_at = ? "
             "WHERE call_id = ? AND user_id = ?",
             app.clock().now_ms());
  // A ringing call that everybody declined is over.
  const bool nobody_left = row.status == "RINGING" &&
                           recipients_with(app, row.id, "PENDING").empty() &&
                           recipients_with(app, row.id, "ACCEPTED").empty();
  // With recipients still PENDING or ACCEPTED, or on an ACTIVE call, a decline only tells
  // everybody the new state.
  return Reply::ok(nobody_left ? finish(app, row, "DECLINED") : tell_changed(app, row.id));
}

// Only RINGING calls can be canceled; an ACTIVE call is left or ended.
Reply cancel_call(App& app, Call& call) {
  auto [user_id, row, place] = call_request(app, call);
  if (!place.caller) fail_forbidden("Only the caller can cancel a call");
  if (row.status != "RINGING") {
    fail_conflict(row.status == "ACTIVE" ? "The call was answered: leave or end it instead"
                                         : "This call is over");
  }
  return Reply::ok(finish(app, row, "CANCELED"));
}

Reply leave_call(App& app, Call& call) {
  auto [user_id, row, place] = call_request(app, call);
  // Checked before the status, so a caller on a ringing call gets the hint to cancel instead of a
  // generic conflict.
  if (row.status == "RINGING" && place.caller) {
    fail_conflict("Nobody has answered yet: cancel the call instead");
  }
  if (row.status != "ACTIVE") fail_conflict("This call is not in progress");
  // Recipients who declined, expired or still ring cannot leave; the caller's row is ACCEPTED from
  // the start.
  if (place.status != "ACCEPTED") fail_conflict("You are not in this call");
  set_member(app, row.id, user_id,
             "UPDATE call_members SET in_room = 0 WHERE call_id = ? AND user_id = ?");
  // The last one out ends it.
  return Reply::ok(anybody_in_room(app, row.id) ? tell_changed(app, row.id)
                                                : finish(app, row, "ENDED"));
}

// Unlike leave_call, the caller ending the call finishes it for everybody at once, even with
// others still in the room.
Reply end_call(App& app, Call& call) {
  auto [user_id, row, place] = call_request(app, call);
  if (!place.caller) fail_forbidden("Only the caller can end a call");
  if (row.status != "ACTIVE") {
    fail_conflict(row.status == "RINGING" ? "Nobody has answered yet: cancel the call instead"
                                          : "This call is over");
  }
  return Reply::ok(finish(app, row, "ENDED"));
}

// Lets an accepted person, caller included, go back into the room of an open call; only in_room
// changes and no event is sent.
Reply rejoin_call(App& app, Call& call) {
  auto [user_id, row, place] = call_request(app, call);
  if (!is_open(row.status)) fail_conflict("This call is over");
  if (place.status == "PENDING") fail_conflict("Answer the call to join it");
  if (place.status != "ACCEPTED") fail_conflict("You declined this call");
  set_member(app, row.id, user_id,
             "UPDATE call_members SET in_room = 1 WHERE call_id = ? AND user_id = ?");
  return Reply::ok(call_record(app, row.id));
}

Reply open_calls(App& app, Call& call) {
  AuthUser user = app.require_user(call);
  expire_calls(app);
  // Open calls the user belongs to, newest first, and only while the user is still in the
  // conversation; ?1 binds the same user to both joins.
  SQLite::Statement q(app.db(),
                      "SELECT c.id FROM calls c "
                      "JOIN call_members m ON m.call_id = c.id AND m.user_id = ?1 "
                      "JOIN conversation_participants p ON p.conversation_id = c.conversation_id "
                      "AND p.user_id = ?1 "
                      "WHERE c.status IN ('RINGING', 'ACTIVE') ORDER BY c.created_at DESC, c.id");
  q.bind(1, user.user_id);
  std::vector<std::string> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  json list = json::array();
  for (const auto& id : ids) list.push_back(call_record(app, id));
  return Reply::ok(list);
}

// Whether the media server still has nobody in the call's room. Blocks
// while it asks, so it runs on a worker thread.
Result<bool> room_still_empty(const media::MediaSettings& settings, const std::string& call_id,
                              std::int64_t now_seconds) {
  const std::string room = media::call_room(call_id);
  auto answer =
      media::call_room_service(settings, "ListParticipants", {{"room", room}}, room, now_seconds);
  // The error passes through so end_abandoned_calls can fall back on the stored report.
  if (!answer) return Error{answer.error()};
  const auto participants = answer->find("participants");
  // No participants field, a field that is not an array, or an empty array all count as empty.
  return participants == answer->end() || !participants->is_array() || participants->empty();
}

// ACTIVE calls whose room has stayed empty past the grace time end, as when
// the last one leaves by request. The media server is asked off the event
// loop. Meanwhile the call's empty mark is taken away, so that no second
// check starts; the answer ends the call, or leaves it unmarked when
// somebody is in the room. When the media server cannot be asked, its own
// report of emptiness stands.
void end_abandoned_calls(App& app, std::int64_t now) {
  std::vector<std::string> abandoned;
  {
    SQLite::Statement q(app.db(),
                        "SELECT id FROM calls WHERE status = 'ACTIVE' AND room_empty_since <= ?");
    // Picks calls marked at least the grace time ago: with now = 10000 and 3000 ms grace, a mark
    // at 7000 qualifies and one at 7001 does not.
    q.bind(1, now - kEmptyRoomGraceMs);
    while (q.executeStep()) abandoned.push_back(q.getColumn(0).getString());
  }
  const auto& config = app.config();
  // Captured by value into the worker lambda, which runs apart from app.
  const media::MediaSettings settings{config.media_url, config.media_api_key,
                                      config.media_api_secret};
  for (const auto& id : abandoned) {
    // Clearing the mark first keeps the next sweep from starting a second check on this call while
    // this one waits.
    note_call_room(app, id, false);
    Reply checking = app.off_loop<Result<bool>>(
        [settings, id, seconds = media::now_seconds()] {
          return room_still_empty(settings, id, seconds);
        },
        [&app, id](Result<bool> empty) {
          // An unreachable media server is logged and then treated as empty, so its earlier report
          // still ends the call.
          if (!empty) {
            log::warn("media_server_unreachable",
                      {{"room", media::call_room(id)}, {"reason", empty.error()}});
          }
          // Somebody is in the room: the call stays ACTIVE, with its mark already cleared.
          if (empty && !*empty) return Reply::no_content();
          // Read again because the call may have been finished while the media server was asked;
          // only a still ACTIVE call is ended.
          SQLite::Statement q(app.db(),
                              "SELECT id, conversation_id, caller_id, status, answered_at FROM "
                              "calls WHERE id = ? AND status = 'ACTIVE'");
          q.bind(1, id);
          if (q.executeStep()) {
            const CallRow row{q.getColumn(0).getString(), q.getColumn(1).getString(),
                              q.getColumn(2).getString(), q.getColumn(3).getString(),
                              q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64()};
            finish(app, row, "ENDED");
          }
          return Reply::no_content();
        });
    // Answers no request: nobody waits for its reply.
    if (checking.later) checking.later([](Reply) {});
  }
}

}  // namespace

// Marking keeps the earliest time through COALESCE and touches only ACTIVE calls; clearing applies
// whatever the status. Only ?2 is bound when clearing, which is why that text uses ?2 alone.
void note_call_room(App& app, const std::string& call_id, bool empty) {
  SQLite::Statement q(app.db(),
                      empty ? "UPDATE calls SET room_empty_since = COALESCE(room_empty_since, ?1) "
                              "WHERE id = ?2 AND status = 'ACTIVE'"
                            : "UPDATE calls SET room_empty_since = NULL WHERE id = ?2");
  if (empty) q.bind(1, app.clock().now_ms());
  q.bind(2, call_id);
  q.exec();
}

// Finds open calls past expires_at: RINGING ones are finished as MISSED, ACTIVE ones with
// recipients still ringing are collected so those recipients become EXPIRED after the sweep.
void expire_calls(App& app) {
  const std::int64_t now = app.clock().now_ms();
  std::vector<CallRow> missed;
  std::vector<std::string> answered;  // active calls whose late recipients stop ringing
  {
    SQLite::Statement q(app.db(),
                        "SELECT id, conversation_id, caller_id, status, answered_at FROM calls "
                        "WHERE status IN ('RINGING', 'ACTIVE') AND expires_at <= ?");
    // expires_at <= now counts a call as run out at exactly its expiry time.
    q.bind(1, now);
    while (q.executeStep()) {
      CallRow row{q.getColumn(0).getString(), q.getColumn(1).getString(),
                  q.getColumn(2).getString(), q.getColumn(3).getString(),
                  q.getColumn(4).isNull() ? 0 : q.getColumn(4).getInt64()};
      if (row.status == "RINGING") {
        missed.push_back(std::move(row));
      } else if (!recipients_with(app, row.id, "PENDING").empty()) {
        answered.push_back(row.id);
      }
    }
  }
  // Missed calls are finished first, then abandoned rooms are checked, and the late-recipient
  // updates come last.
  for (const auto& row : missed) finish(app, row, "MISSED");
  end_abandoned_calls(app, now);
  // Each update runs outside a transaction and is followed by its own call:changed event.
  for (const auto& id : answered) {
    SQLite::Statement m(app.db(),
                        "UPDATE call_members SET status = 'EXPIRED' WHERE call_id = ? "
                        "AND status = 'PENDING'");
    m.bind(1, id);
    m.exec();
    tell_changed(app, id);
  }
}

// The caller passes as ACCEPTED, recipients only after accepting; expiry runs first, then
// find_for's not-found, then the conflicts.
CallRoom require_call_room(App& app, const std::string& call_id, const std::string& user_id) {
  expire_calls(app);
  auto [_, row, place] = find_for(app, call_id, user_id);
  if (!is_open(row.status)) fail_conflict("This call is over");
  if (place.status != "ACCEPTED") fail_conflict("Answer the call to join it");
  return {row.id, row.channel_id};
}

// The clock_moved hook captures app by reference, so app must outlive its hooks.
void add_call_routes(App& app) {
  app.route("POST", "/v1/channels/{channelId}/calls", start_call);
  app.route("GET", "/v1/calls/open", open_calls);
  app.route("POST", "/v1/calls/{callId}/accept", accept_call);
  app.route("POST", "/v1/calls/{callId}/decline", decline_call);
  app.route("POST", "/v1/calls/{callId}/cancel", cancel_call);
  app.route("POST", "/v1/calls/{callId}/leave", leave_call);
  app.route("POST", "/v1/calls/{callId}/end", end_call);
  app.route("POST", "/v1/calls/{callId}/rejoin", rejoin_call);
  app.hooks().clock_moved.push_back([&app] { expire_calls(app); });
}

}  // namespace ostrel::api
