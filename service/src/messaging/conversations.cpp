// Direct and group conversations. A direct conversation is unique per pair of
// people; adding someone to it starts a new group. Group changes leave system
// lines (GROUP_EVENT) in the history and tell the participants through
// conversation:changed.
#include <SQLiteCpp/Savepoint.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <set>

#include "api/request_checks.hpp"
#include "messaging/messaging.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"
#include "uploads/uploads.hpp"

namespace ostrel::api {

namespace {

// A conversation's id, its kind as stored ("DIRECT" or "GROUP_DIRECT" in this code) and its owner;
// direct_conversation inserts no owner_id, so owner_id is empty for direct conversations.
struct ConversationRow {
  std::string id;
  std::string kind;
  std::optional<std::string> owner_id;
};

// Participants in join order, with ties broken by user id; the leave route relies on this order
// when it hands a group to rest.front().
std::vector<std::string> participants_of(App& app, const std::string& conversation_id) {
  auto q = app.statement(
      "SELECT user_id FROM conversation_participants WHERE conversation_id = ? "
      "ORDER BY joined_at, user_id");
  q.bind(1, conversation_id);
  std::vector<std::string> users;
  while (q.executeStep()) users.push_back(q.getColumn(0).getString());
  return users;
}

bool is_participant(App& app, const std::string& conversation_id, const std::string& user_id) {
  auto q = app.statement(
      "SELECT 1 FROM conversation_participants WHERE conversation_id = ? AND user_id = ?");
  q.bind(1, conversation_id);
  q.bind(2, user_id);
  return q.executeStep();
}

// Only participants learn that a conversation exists.
ConversationRow require_conversation(App& app, Call& call, const std::string& user_id) {
  // An unknown id and a conversation the caller is not in both fail with the same "Conversation"
  // not found.
  std::string id = id_param(call, "conversationId", "Conversation");
  auto q = app.statement("SELECT kind, owner_id FROM conversations WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep() || !is_participant(app, id, user_id)) fail_not_found("Conversation");
  ConversationRow row{id, q.getColumn(0).getString(), std::nullopt};
  if (!q.getColumn(1).isNull()) row.owner_id = q.getColumn(1).getString();
  return row;
}

// Each participant is expanded to a user record, and the last message is the one with the highest
// sequence whose channel_id is the conversation id; conversations keep their history in the
// messages table as channels. Read point, latest sequence and unread count are per `user_id`.
json conversation_record(App& app, const std::string& id, const std::string& user_id) {
  auto q = app.statement(
      "SELECT kind, name, icon_asset_id, owner_id, created_at FROM conversations "
      "WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) fail_not_found("Conversation");
  json participants = json::array();
  for (const auto& user : participants_of(app, id)) participants.push_back(user_record(app, user));
  json last = nullptr;
  {
    auto m = app.statement(
        "SELECT id FROM messages WHERE channel_id = ? ORDER BY sequence DESC LIMIT 1");
    m.bind(1, id);
    if (m.executeStep()) last = message_record(app, m.getColumn(0).getString());
  }
  return json{{"id", id},
              {"kind", q.getColumn(0).getString()},
              {"name", text_or_null(q.getColumn(1))},
              {"iconAssetId", text_or_null(q.getColumn(2))},
              {"ownerId", text_or_null(q.getColumn(3))},
              {"createdAt", iso8601(q.getColumn(4).getInt64())},
              {"participants", participants},
              {"lastMessage", last},
              {"lastReadSequence", last_read_sequence(app, user_id, id)},
              {"latestSequence", latest_sequence(app, id)},
              {"unreadCount", unread_count(app, user_id, id)}};
}

// With OR IGNORE, a row that would break a constraint is skipped instead of failing the call;
// joined_at is the current clock time.
void add_participant(App& app, const std::string& conversation_id, const std::string& user_id) {
  auto q = app.statement(
      "INSERT OR IGNORE INTO conversation_participants (conversation_id, user_id, "
      "joined_at) VALUES (?, ?, ?)");
  q.bind(1, conversation_id);
  q.bind(2, user_id);
  q.bind(3, app.clock().now_ms());
  q.exec();
}

// An unknown user gives an empty name, so the group event texts still build.
std::string display_name(App& app, const std::string& user_id) {
  auto q = app.statement("SELECT display_name FROM users WHERE id = ?");
  q.bind(1, user_id);
  return q.executeStep() ? q.getColumn(0).getString() : std::string();
}

// The system line is stored through store_message with a fresh random client id, so it never
// matches an earlier post in the idempotency check; it has no reply and no attachments.
void group_event(App& app, const std::string& conversation_id, const std::string& actor,
                 const std::string& text) {
  store_message(
      app, {conversation_id, actor, crypto::random_uuid(), text, "GROUP_EVENT", std::nullopt, {}});
}

// The set merges users who are no longer participants (passed as extra_users) with the current
// ones, so each of them gets exactly one conversation:changed.
void tell_changed(App& app, const std::string& conversation_id,
                  const std::vector<std::string>& extra_users = {}) {
  std::set<std::string> users(extra_users.begin(), extra_users.end());
  for (const auto& user : participants_of(app, conversation_id)) users.insert(user);
  for (const auto& user : users) {
    app.realtime().emit_to_user(user, "conversation:changed", {{"id", conversation_id}});
  }
}

// The conversation row and all participants are written in one write transaction; the group event
// and the notifications follow only after the commit. Without a name, parameter 2 is left unbound.
// The owner is inserted before the members, and the new id is returned.
std::string create_group(App& app, const std::string& owner_id,
                         const std::vector<std::string>& members,
                         const std::optional<std::string>& name) {
  std::string id = crypto::random_uuid();
  {
    auto tx = app.write_transaction();
    auto q = app.statement(
        "INSERT INTO conversations (id, kind, name, owner_id, created_at) "
        "VALUES (?, 'GROUP_DIRECT', ?, ?, ?)");
    q.bind(1, id);
    if (name) q.bind(2, *name);
    q.bind(3, owner_id);
    q.bind(4, app.clock().now_ms());
    q.exec();
    add_participant(app, id, owner_id);
    for (const auto& user : members) add_participant(app, id, user);
    tx.commit();
  }
  // Member names joined with ", ", e.g. members named Ann and Bo give "Ann, Bo"; the owner is
  // named separately in front.
  std::string names;
  for (const auto& user : members) {
    names += (names.empty() ? "" : ", ") + display_name(app, user);
  }
  group_event(app, id, owner_id,
              display_name(app, owner_id) + " создаёт группу с участниками: " + names);
  tell_changed(app, id);
  return id;
}

void remove_participant(App& app, const std::string& conversation_id, const std::string& user_id) {
  auto q = app.statement(
      "DELETE FROM conversation_participants WHERE conversation_id = ? AND user_id = ?");
  q.bind(1, conversation_id);
  q.bind(2, user_id);
  q.exec();
}

}  // namespace

// The key puts the smaller id first, e.g. users "b" and "a" give "a:b" in either order, so both
// sides find the same row. An existing conversation is returned as it is, and the hidden flags are
// not touched here.
std::string direct_conversation(App& app, const std::string& user_a, const std::string& user_b) {
  std::string key = user_a < user_b ? user_a + ":" + user_b : user_b + ":" + user_a;
  auto q = app.statement("SELECT id FROM conversations WHERE direct_key = ?");
  q.bind(1, key);
  if (q.executeStep()) return q.getColumn(0).getString();
  std::string id = crypto::random_uuid();
  // A savepoint, so that this also runs inside the demo seed's transaction.
  SQLite::Savepoint tx(app.db(), "direct_conversation");
  auto c = app.statement(
      "INSERT INTO conversations (id, kind, direct_key, created_at) "
      "VALUES (?, 'DIRECT', ?, ?)");
  c.bind(1, id);
  c.bind(2, key);
  c.bind(3, app.clock().now_ms());
  c.exec();
  add_participant(app, id, user_a);
  add_participant(app, id, user_b);
  // Releasing commits the savepoint; if anything above throws, the savepoint is never released and
  // its destructor undoes the conversation and participant inserts.
  tx.release();
  return id;
}

void add_conversation_routes(App& app) {
  // Lists only conversations the caller has not hidden, newest first, ordered by the time of their
  // latest message, or by their creation time when they have none.
  app.route("GET", "/v1/conversations", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    auto q = app.statement(
        "SELECT c.id FROM conversations c JOIN conversation_participants p "
        "ON p.conversation_id = c.id WHERE p.user_id = ? AND p.hidden = 0 "
        "ORDER BY COALESCE((SELECT MAX(created_at) FROM messages "
        "WHERE channel_id = c.id), c.created_at) DESC");
    q.bind(1, user.user_id);
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    json list = json::array();
    for (const auto& id : ids) list.push_back(conversation_record(app, id, user.user_id));
    return Reply::ok(list);
  });

  app.route("GET", "/v1/conversations/{conversationId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ConversationRow row = require_conversation(app, call, user.user_id);
    return Reply::ok(conversation_record(app, row.id, user.user_id));
  });

  app.route("POST", "/v1/conversations", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    json body = checked_body(app, call, "createDirectConversationSchema");
    std::vector<std::string> others;
    // `seen` starts with the caller, and ids are lower-cased before the check, so the caller's own
    // id and repeated ids (in any letter case) are skipped without error.
    std::set<std::string> seen{user.user_id};
    for (const auto& id : body["participantIds"]) {
      std::string other = lower(id.get<std::string>());
      if (!seen.insert(other).second) continue;
      if (!user_exists(app, other)) fail_not_found("User");
      others.push_back(other);
    }
    if (others.empty()) fail_invalid("participantIds: Choose at least one other person");
    // One other person gives the direct conversation, new or reused, and clears the caller's
    // hidden flag so that it shows in their list again; the answer is 200 in both cases.
    if (others.size() == 1) {
      std::string id = direct_conversation(app, user.user_id, others[0]);
      auto u = app.statement(
          "UPDATE conversation_participants SET hidden = 0 "
          "WHERE conversation_id = ? AND user_id = ?");
      u.bind(1, id);
      u.bind(2, user.user_id);
      u.exec();
      return Reply::ok(conversation_record(app, id, user.user_id));
    }
    std::optional<std::string> name;
    if (body.contains("name")) name = body["name"].get<std::string>();
    // Two or more others always start a new group owned by the caller, answered with 201.
    std::string id = create_group(app, user.user_id, others, name);
    return Reply::ok(conversation_record(app, id, user.user_id), 201);
  });

  app.route("POST", "/v1/conversations/{conversationId}/participants", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ConversationRow row = require_conversation(app, call, user.user_id);
    json body = checked_body(app, call, "addConversationParticipantSchema");
    std::string target = lower(body["userId"].get<std::string>());
    if (!user_exists(app, target)) fail_not_found("User");
    std::vector<std::string> current = participants_of(app, row.id);
    bool present = std::find(current.begin(), current.end(), target) != current.end();
    // A direct conversation is never turned into a group: a new group is started with the caller
    // as owner and the other participants plus the target as members, e.g. A adds C to A's chat
    // with B and gets a new group of A, B and C; the direct conversation stays as it was.
    if (row.kind == "DIRECT") {
      if (present)
        fail_conflict("This person is already in the conversation", "ALREADY_PARTICIPANT");
      std::vector<std::string> members;
      for (const auto& u : current)
        if (u != user.user_id) members.push_back(u);
      members.push_back(target);
      std::string id = create_group(app, user.user_id, members, std::nullopt);
      return Reply::ok(conversation_record(app, id, user.user_id), 201);
    }
    // Adding someone already in the group writes nothing, sends nothing and still answers 200.
    if (!present) {
      add_participant(app, row.id, target);
      group_event(
          app, row.id, user.user_id,
          display_name(app, user.user_id) + " добавляет в группу: " + display_name(app, target));
      tell_changed(app, row.id);
    }
    return Reply::ok(conversation_record(app, row.id, user.user_id));
  });

  app.route("PATCH", "/v1/conversations/{conversationId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ConversationRow row = require_conversation(app, call, user.user_id);
    json body = checked_body(app, call, "updateConversationSchema");
    // Any participant of a group may change its name or picture; no owner check is made here.
    if (row.kind != "GROUP_DIRECT") fail_invalid("Only a group has a name and a picture");
    // Only a string id is checked against the caller's usable pictures and lower-cased; any other
    // value skips this check.
    if (body.contains("iconAssetId") && body["iconAssetId"].is_string()) {
      std::string asset = lower(body["iconAssetId"].get<std::string>());
      if (!asset_usable_as_picture(app, user.user_id, asset)) {
        fail_invalid("iconAssetId: The picture must be a checked image that you uploaded");
      }
      body["iconAssetId"] = asset;
    }
    std::string actor = display_name(app, user.user_id);
    if (body.contains("name")) {
      auto q = app.statement("UPDATE conversations SET name = ? WHERE id = ?");
      q.bind(1, body["name"].get<std::string>());
      q.bind(2, row.id);
      q.exec();
      group_event(app, row.id, user.user_id,
                  actor + " переименовывает группу: «" + body["name"].get<std::string>() + "»");
    }
    if (body.contains("iconAssetId")) {
      auto q = app.statement("UPDATE conversations SET icon_asset_id = ? WHERE id = ?");
      // Only a string value is bound as the new picture id.
      if (body["iconAssetId"].is_string()) q.bind(1, body["iconAssetId"].get<std::string>());
      q.bind(2, row.id);
      q.exec();
      group_event(app, row.id, user.user_id, actor + " меняет фотографию группы");
    }
    // Participants are told once, after both updates, even when the body held neither field.
    tell_changed(app, row.id);
    return Reply::ok(conversation_record(app, row.id, user.user_id));
  });

  app.route(
      "DELETE", "/v1/conversations/{conversationId}/participants/{userId}", [&app](Call& call) {
        AuthUser user = app.require_user(call);
        ConversationRow row = require_conversation(app, call, user.user_id);
        std::string target = id_param(call, "userId", "Participant");
        // Only the group's owner may remove someone; for a direct conversation owner_id is empty,
        // so the comparison fails and the call is forbidden.
        if (row.kind != "GROUP_DIRECT" || row.owner_id != user.user_id) {
          fail_forbidden("Only the owner of the group can remove participants");
        }
        // The owner cannot remove themselves here; leaving goes through DELETE on the
        // conversation.
        if (target == user.user_id) fail_invalid("Leave the group instead");
        if (!is_participant(app, row.id, target)) fail_not_found("Participant");
        remove_participant(app, row.id, target);
        // The removed user stops getting this channel's live events, and is passed as an extra
        // user so they still learn of the change once they are no longer a participant.
        app.realtime().unsubscribe_user(target, {row.id});
        group_event(
            app, row.id, user.user_id,
            display_name(app, user.user_id) + " исключает из группы: " + display_name(app, target));
        tell_changed(app, row.id, {target});
        return Reply::no_content();
      });

  app.route("DELETE", "/v1/conversations/{conversationId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ConversationRow row = require_conversation(app, call, user.user_id);
    // Deleting a direct conversation only hides it for the caller; the other person and the
    // history are untouched, and insert_message unhides it with the next message.
    if (row.kind == "DIRECT") {
      auto q = app.statement(
          "UPDATE conversation_participants SET hidden = 1 "
          "WHERE conversation_id = ? AND user_id = ?");
      q.bind(1, row.id);
      q.bind(2, user.user_id);
      q.exec();
      app.realtime().emit_to_user(user.user_id, "conversation:changed", {{"id", row.id}});
      return Reply::no_content();
    }
    remove_participant(app, row.id, user.user_id);
    app.realtime().unsubscribe_user(user.user_id, {row.id});
    std::vector<std::string> rest = participants_of(app, row.id);
    // When the last participant leaves, the group's messages and the conversation row are deleted
    // in one write transaction, and only the leaver is told.
    if (rest.empty()) {
      auto tx = app.write_transaction();
      delete_channel_messages(app, row.id);
      auto q = app.statement("DELETE FROM conversations WHERE id = ?");
      q.bind(1, row.id);
      q.exec();
      tx.commit();
      app.realtime().emit_to_user(user.user_id, "conversation:changed", {{"id", row.id}});
      return Reply::no_content();
    }
    // An owner who leaves hands the group to the first remaining participant in join order.
    if (row.owner_id == user.user_id) {
      // The longest-standing participant takes the group over.
      auto q = app.statement("UPDATE conversations SET owner_id = ? WHERE id = ?");
      q.bind(1, rest.front());
      q.bind(2, row.id);
      q.exec();
    }
    group_event(app, row.id, user.user_id, display_name(app, user.user_id) + " покидает группу");
    // The leaver is passed as an extra user so they also get conversation:changed.
    tell_changed(app, row.id, {user.user_id});
    return Reply::no_content();
  });
}

void register_space_hooks(App& app) {
  app.hooks().demo_seed.push_back(
      [&app](const std::map<std::string, std::string>& ids) { seed_demo_spaces(app, ids); });
  // Channel access for realtime use: a channel id that is not a UUID is refused before any lookup;
  // otherwise the lower-cased id must name a channel the user can view.
  app.hooks().channel_access.push_back(
      [&app](const std::string& user_id, const std::string& channel_id) {
        if (!is_uuid(channel_id)) return false;
        auto channel = find_channel(app, lower(channel_id));
        return channel && can_view(app, *channel, user_id);
      });
  // ?1 appears three times in the query but is bound once; UNION also removes users found in both
  // a conversation and a community.
  app.hooks().presence_audience.push_back([&app](const std::string& user_id) {
    // Co-participants of conversations and co-members of communities.
    auto q = app.statement(
        "SELECT DISTINCT p2.user_id FROM conversation_participants p1 "
        "JOIN conversation_participants p2 ON p2.conversation_id = p1.conversation_id "
        "WHERE p1.user_id = ?1 AND p2.user_id <> ?1 "
        "UNION SELECT DISTINCT m2.user_id FROM members m1 "
        "JOIN members m2 ON m2.community_id = m1.community_id "
        "WHERE m1.user_id = ?1 AND m2.user_id <> ?1");
    q.bind(1, user_id);
    std::vector<std::string> users;
    while (q.executeStep()) users.push_back(q.getColumn(0).getString());
    return users;
  });
  // The direct conversation is found by the same sorted key as in direct_conversation; its history
  // is cleared but the conversation and its participants stay, and both people are told.
  app.hooks().friendship_removed.push_back([&app](const std::string& a, const std::string& b) {
    std::string key = a < b ? a + ":" + b : b + ":" + a;
    auto q = app.statement("SELECT id FROM conversations WHERE direct_key = ?");
    q.bind(1, key);
    if (!q.executeStep()) return;
    std::string id = q.getColumn(0).getString();
    // Resetting ends this SELECT before the history is cleared, so the statement no longer holds a
    // running step while the history is written.
    q.reset();
    clear_channel_history(app, id);
    for (const auto& user : {a, b}) {
      app.realtime().emit_to_user(user, "conversation:changed", {{"id", id}});
    }
  });
}

}  // namespace ostrel::api
