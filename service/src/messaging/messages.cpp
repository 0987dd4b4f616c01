// Messages of community channels and conversations: pages of history,
// idempotent posting (one message per channel, author and clientId), edits
// and deletions with version checks, read points, and the events that tell
// subscribers, members and participants about them.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <set>

#include "api/request_checks.hpp"
#include "core/log.hpp"
#include "messaging/messaging.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"
#include "uploads/uploads.hpp"

namespace ostrel::api {

namespace {

// An unknown channel and one the user cannot view both fail with the same "Channel" not found.
ChannelRef require_visible_channel(App& app, Call& call, const std::string& user_id) {
  std::string id = id_param(call, "channelId", "Channel");
  auto channel = find_channel(app, id);
  if (!channel || !can_view(app, *channel, user_id)) fail_not_found("Channel");
  return *channel;
}

// communityId is null for a conversation's channel, since those have no community id.
json activity_payload(const ChannelRef& channel, std::int64_t sequence, const json& message) {
  return json{{"communityId", channel.community_id ? json(*channel.community_id) : json(nullptr)},
              {"channelId", channel.id},
              {"sequence", sequence},
              {"message", message}};
}

// The text is the message content or, when it is empty and there are attachments, the first
// attachment's file name.
std::string notification_body(const json& message) {
  std::string text = message["content"].get<std::string>();
  if (text.empty() && !message["attachments"].empty()) {
    text = message["attachments"][0]["fileName"].get<std::string>();
  }
  // Keep notifications short; cut on a UTF-8 boundary.
  if (text.size() > 200) {
    // `cut` steps back while the byte at it is a UTF-8 continuation byte (10xxxxxx), so the cut
    // falls before a character's first byte; e.g. a three-byte character at bytes 199 to 201 makes
    // text[200] a continuation byte, so cut becomes 199 and bytes 0 to 198 are kept before the
    // ellipsis.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "…";
  }
  return text;
}

// Channel subscribers get the full message:created; the whole channel audience gets
// message:activity.
void announce_created(App& app, const ChannelRef& channel, const json& message) {
  auto& rt = app.realtime();
  rt.emit_to_channel(channel.id, "message:created", message);
  std::int64_t sequence = message["sequence"].get<std::int64_t>();
  json activity = activity_payload(channel, sequence, message);
  std::string author = message["author"]["id"].get<std::string>();
  const auto audience = channel_audience(app, channel);
  // Each event is encoded once for the whole audience.
  rt.emit_to_users(audience, "message:activity", activity);
  // Notifications are only for conversations and only for USER messages, so community channels and
  // system lines such as GROUP_EVENT stop here; the author and users already watching the channel
  // are skipped.
  if (channel.community_id || message["kind"] != "USER") return;
  std::vector<std::string> notified;
  for (const auto& user : audience) {
    if (user != author && !rt.is_watching(user, channel.id)) notified.push_back(user);
  }
  if (notified.empty()) return;
  rt.emit_to_users(
      notified, "notification:created",
      {{"title", message["author"]["displayName"]},
       {"body", notification_body(message)},
       {"data", {{"type", "MESSAGE"}, {"channelId", channel.id}, {"messageId", message["id"]}}}});
}

// A message's row as the rights checks need it; `deleted` is set when deleted_at is not null.
struct MessageRow {
  std::string id;
  std::string channel_id;
  std::string author_id;
  std::string kind;
  std::int64_t version;
  bool deleted;
};

// Besides the row, fills `channel` with the message's channel; a message in a channel the user
// cannot view fails as not found, the same as an unknown one.
MessageRow require_message(App& app, Call& call, const std::string& user_id, ChannelRef& channel) {
  std::string id = id_param(call, "messageId", "Message");
  auto q = app.statement(
      "SELECT channel_id, author_id, kind, version, deleted_at FROM messages WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) fail_not_found("Message");
  MessageRow row{id,
                 q.getColumn(0).getString(),
                 q.getColumn(1).getString(),
                 q.getColumn(2).getString(),
                 q.getColumn(3).getInt64(),
                 !q.getColumn(4).isNull()};
  auto found = find_channel(app, row.channel_id);
  if (!found || !can_view(app, *found, user_id)) fail_not_found("Message");
  channel = *found;
  return row;
}

// The author may change their own messages; in communities MANAGE_MESSAGES
// may change anyone's.
void require_message_rights(App& app, const ChannelRef& channel, const MessageRow& row,
                            const std::string& user_id, bool edit) {
  // System messages can never be changed. For edits in a community a running timeout forbids the
  // change even to the author; in a conversation only the author may edit or delete, and in a
  // community MANAGE_MESSAGES lets a member delete, but never edit, someone else's message.
  if (row.kind != "USER") fail_forbidden("System messages cannot be changed");
  if (edit && channel.community_id) {
    // A member who may not post for now may not rewrite what they posted either.
    Membership m = membership(app, *channel.community_id, user_id);
    if (m.timeout_until > app.clock().now_ms()) {
      fail_forbidden("You are timed out until " + iso8601(m.timeout_until));
    }
  }
  if (row.author_id == user_id) return;
  if (!edit && channel.community_id &&
      membership(app, *channel.community_id, user_id).holds(perm::kManageMessages)) {
    return;
  }
  fail_forbidden(edit ? "Only the author can edit this message"
                      : "You do not have permission to delete this message");
}

// The idempotency lookup: a message is identified by its channel, author and client id.
std::optional<std::string> existing_message(Database& db, const std::string& channel_id,
                                            const std::string& author_id,
                                            const std::string& client_id) {
  auto q = db.prepare(
      "SELECT id FROM messages WHERE channel_id = ? AND author_id = ? AND client_id = ?");
  q.bind(1, channel_id);
  q.bind(2, author_id);
  q.bind(3, client_id);
  if (q.executeStep()) return q.getColumn(0).getString();
  return std::nullopt;
}

// The writes of one new message, inside the caller's transaction. The
// sequence number is taken here, so numbers follow commit order.
StoredMessage insert_message(Database& db, const ChannelRef& channel, const NewMessage& message,
                             std::int64_t now) {
  // Checked again here: the same post may have been queued twice (a retry).
  if (auto existing =
          existing_message(db, message.channel_id, message.author_id, message.client_id))
    return {*existing, false};
  std::string id = crypto::random_uuid();
  // The next number after the channel's latest, e.g. latest 41 gives 42; taken inside the writer's
  // transaction, so two posts cannot get the same number.
  std::int64_t sequence = latest_sequence(db, message.channel_id) + 1;
  auto q = db.prepare(
      "INSERT INTO messages (id, channel_id, sequence, author_id, client_id, "
      "content, kind, reply_to_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, message.channel_id);
  q.bind(3, sequence);
  q.bind(4, message.author_id);
  q.bind(5, message.client_id);
  q.bind(6, message.content);
  q.bind(7, message.kind);
  if (message.reply_to_id) q.bind(8, *message.reply_to_id);
  q.bind(9, now);
  q.exec();
  // Attachments keep their request order as positions 0, 1, 2 and so on.
  int position = 0;
  for (const auto& asset : message.attachment_ids) {
    auto a = db.prepare(
        "INSERT INTO message_attachments (message_id, asset_id, position) "
        "VALUES (?, ?, ?)");
    a.bind(1, id);
    a.bind(2, asset);
    a.bind(3, position++);
    a.exec();
  }
  // For a conversation the hidden flag is cleared for every participant, not only the author.
  if (!channel.community_id) {
    // A hidden direct conversation comes back with its next message.
    auto u =
        db.prepare("UPDATE conversation_participants SET hidden = 0 WHERE conversation_id = ?");
    u.bind(1, message.channel_id);
    u.exec();
  }
  return {id, true};
}

// The writes of a new message, to be run by the database writer, and where
// they leave what was stored.
struct MessageWrites {
  DatabaseWriter::Work work;
  std::shared_ptr<StoredMessage> stored;
};

// The work captures copies of the channel and message and a time taken now, when it is queued;
// `stored` is shared so that the code after the commit can read what the work stored.
MessageWrites message_writes(App& app, const ChannelRef& channel, const NewMessage& message) {
  auto stored = std::make_shared<StoredMessage>();
  std::int64_t now = app.clock().now_ms();
  return {[channel, message, now, stored](Database& db) {
            *stored = insert_message(db, channel, message, now);
          },
          stored};
}

}  // namespace

// Used for system lines: a quick idempotency check before queueing, then a wait for the writer. A
// failed write throws runtime_error; a failed announcement is only logged, so the stored message
// is still returned.
StoredMessage store_message(App& app, const NewMessage& message) {
  if (auto existing = existing_message(app.database(), message.channel_id, message.author_id,
                                       message.client_id))
    return {*existing, false};
  auto channel = find_channel(app, message.channel_id);
  if (!channel) fail_not_found("Channel");
  auto writes = message_writes(app, *channel, message);
  Status status = app.write_and_wait(
      std::move(writes.work), [&app, channel = *channel, stored = writes.stored](Status committed) {
        // Nothing is announced when the commit failed or when the work found an existing message
        // (created is false).
        if (!committed || !stored->created) return;
        // Told in commit order, after whatever was committed before it.
        try {
          announce_created(app, channel, message_record(app, stored->id));
        } catch (const std::exception& e) {
          log::error("message announcement failed", {{"error", e.what()}});
        }
      });
  if (!status) throw std::runtime_error("cannot store a message: " + status.error());
  return *writes.stored;
}

void add_message_routes(App& app) {
  // Decides whether a user may post in a channel: any conversation the user can view is allowed,
  // while a community channel must be TEXT and the member must hold SEND_MESSAGES and not be timed
  // out.
  app.hooks().channel_post = [&app](const std::string& user_id, const std::string& channel_id) {
    if (!is_uuid(channel_id)) return false;
    auto channel = find_channel(app, lower(channel_id));
    if (!channel || !can_view(app, *channel, user_id)) return false;
    if (!channel->community_id) return true;
    if (channel->kind != "TEXT") return false;
    Membership m = membership(app, *channel->community_id, user_id);
    return m.holds(perm::kSendMessages) && m.timeout_until <= app.clock().now_ms();
  };
  app.route("GET", "/v1/channels/{channelId}/messages", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRef channel = require_visible_channel(app, call, user.user_id);
    json page = checked_query(app, call, "paginationSchema");
    std::int64_t limit = page["limit"].get<std::int64_t>();
    // -1 means no lower bound; `before` defaults to the largest int64, i.e. no upper bound.
    std::int64_t after =
        page.contains("afterSequence") ? page["afterSequence"].get<std::int64_t>() : -1;
    std::int64_t before = std::numeric_limits<std::int64_t>::max();
    if (page.contains("before")) {
      auto b = app.statement("SELECT sequence FROM messages WHERE id = ? AND channel_id = ?");
      b.bind(1, lower(page["before"].get<std::string>()));
      b.bind(2, channel.id);
      if (!b.executeStep()) fail_invalid("before: Not a message of this channel");
      before = b.getColumn(0).getInt64();
    }
    std::vector<std::string> ids;
    // With afterSequence the page runs forward from it, oldest first. Without it the newest
    // `limit` messages below `before` are read newest first and reversed, e.g. limit 2 over
    // sequences 1 to 5 reads 5, 4 and answers 4, 5.
    if (after >= 0) {
      auto q = app.statement(
          "SELECT id FROM messages WHERE channel_id = ? AND sequence > ? "
          "AND sequence < ? ORDER BY sequence ASC LIMIT ?");
      q.bind(1, channel.id);
      q.bind(2, after);
      q.bind(3, before);
      q.bind(4, limit);
      while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    } else {
      auto q = app.statement(
          "SELECT id FROM messages WHERE channel_id = ? AND sequence < ? "
          "ORDER BY sequence DESC LIMIT ?");
      q.bind(1, channel.id);
      q.bind(2, before);
      q.bind(3, limit);
      while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
      std::reverse(ids.begin(), ids.end());
    }
    json list = json::array();
    for (const auto& id : ids) list.push_back(message_record(app, id));
    return Reply::ok(list);
  });

  app.route("POST", "/v1/channels/{channelId}/messages", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRef channel = require_visible_channel(app, call, user.user_id);
    json body = checked_body(app, call, "createMessageSchema");
    std::string client_id = lower(body["clientId"].get<std::string>());
    // A repeated post (a retry, the outbox) answers the message it created.
    if (auto existing = existing_message(app.database(), channel.id, user.user_id, client_id)) {
      return Reply::ok(message_record(app, *existing));
    }
    // Only community channels are limited to TEXT; a conversation accepts posts whatever its kind.
    if (channel.kind != "TEXT" && channel.community_id) {
      fail_invalid("Messages can only be posted in text channels");
    }
    std::vector<std::string> attachments;
    for (const auto& id : body["attachmentIds"])
      attachments.push_back(lower(id.get<std::string>()));
    if (channel.community_id) {
      Membership m = membership(app, *channel.community_id, user.user_id);
      require_permission(m, perm::kSendMessages, "send messages in this channel");
      if (!attachments.empty()) require_permission(m, perm::kAttachFiles, "attach files");
      if (m.timeout_until > app.clock().now_ms()) {
        fail_forbidden("You are timed out until " + iso8601(m.timeout_until));
      }
    }
    // The same asset twice is refused, and each asset must be ready and owned by the caller.
    std::set<std::string> seen;
    for (const auto& asset : attachments) {
      if (!seen.insert(asset).second)
        fail_invalid("attachmentIds: The same file is attached twice");
      if (!asset_ready_and_owned(app, user.user_id, asset)) {
        fail_invalid("attachmentIds: Attach only files you uploaded that passed the check");
      }
    }
    std::optional<std::string> reply_to;
    // A replyToId that is not a string (e.g. null) means no reply; a string must name a message in
    // this channel.
    if (body.contains("replyToId") && body["replyToId"].is_string()) {
      reply_to = lower(body["replyToId"].get<std::string>());
      auto r = app.statement("SELECT 1 FROM messages WHERE id = ? AND channel_id = ?");
      r.bind(1, *reply_to);
      r.bind(2, channel.id);
      if (!r.executeStep()) fail_invalid("replyToId: Not a message of this channel");
    }
    NewMessage message{channel.id, user.user_id, client_id,  body["content"].get<std::string>(),
                       "USER",     reply_to,     attachments};
    // Answered once committed, right after the subscribers are told.
    auto writes = message_writes(app, channel, message);
    // If a concurrent duplicate was stored first, the work finds it, `created` is false, nothing
    // is announced and the answer is 200 instead of 201.
    return app.after_write(std::move(writes.work), [&app, channel, stored = writes.stored] {
      json record = message_record(app, stored->id);
      if (stored->created) announce_created(app, channel, record);
      return Reply::ok(std::move(record), stored->created ? 201 : 200);
    });
  });

  app.route("PATCH", "/v1/messages/{messageId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRef channel;
    MessageRow row = require_message(app, call, user.user_id, channel);
    json body = checked_body(app, call, "updateMessageSchema");
    require_message_rights(app, channel, row, user.user_id, true);
    // The deleted check comes after the rights check, so a caller without rights gets 403 even on
    // a deleted message.
    if (row.deleted) fail_conflict("The message was deleted", "MESSAGE_DELETED");
    // A stale version answers 409 with the current version in the details.
    if (body["version"].get<std::int64_t>() != row.version) {
      throw ApiError{409, "The message was changed meanwhile", "VERSION_CONFLICT",
                     json{{"version", row.version}}};
    }
    // The update applies only while the version still equals the one checked above, and it raises
    // the version by one.
    auto q = app.statement(
        "UPDATE messages SET content = ?, version = version + 1, edited_at = ? "
        "WHERE id = ? AND version = ?");
    q.bind(1, body["content"].get<std::string>());
    q.bind(2, app.clock().now_ms());
    q.bind(3, row.id);
    q.bind(4, row.version);
    q.exec();
    json message = message_record(app, row.id);
    app.realtime().emit_to_channel(channel.id, "message:updated", message);
    return Reply::ok(message);
  });

  app.route("DELETE", "/v1/messages/{messageId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRef channel;
    MessageRow row = require_message(app, call, user.user_id, channel);
    require_message_rights(app, channel, row, user.user_id, false);
    // The optional version is compared as text, so "3" matches version 3 but "03" does not.
    if (auto v = call.query.find("version"); v != call.query.end()) {
      if (v->second != std::to_string(row.version)) {
        throw ApiError{409, "The message was changed meanwhile", "VERSION_CONFLICT",
                       json{{"version", row.version}}};
      }
    }
    // Deleting a message that is already deleted answers 204 without writing or sending anything;
    // the version check above still applies.
    if (row.deleted) return Reply::no_content();
    // The row stays with its content emptied and deleted_at set, keeping its sequence in the
    // history.
    auto q = app.statement(
        "UPDATE messages SET content = '', deleted_at = ?, version = version + 1 "
        "WHERE id = ?");
    q.bind(1, app.clock().now_ms());
    q.bind(2, row.id);
    q.exec();
    app.realtime().emit_to_channel(channel.id, "message:deleted",
                                   {{"id", row.id}, {"channelId", channel.id}});
    return Reply::no_content();
  });

  app.route("POST", "/v1/channels/{channelId}/read", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRef channel = require_visible_channel(app, call, user.user_id);
    json body = checked_body(app, call, "markChannelReadSchema");
    // Never past the newest message (later ones stay unread) and never back.
    std::int64_t wanted =
        std::min(body["sequence"].get<std::int64_t>(), latest_sequence(app, channel.id));
    std::int64_t current = last_read_sequence(app, user.user_id, channel.id);
    if (wanted > current) {
      auto q = app.statement(
          "INSERT INTO read_states (user_id, channel_id, last_read_sequence) "
          "VALUES (?1, ?2, ?3) ON CONFLICT (user_id, channel_id) DO UPDATE "
          "SET last_read_sequence = MAX(last_read_sequence, ?3)");
      q.bind(1, user.user_id);
      q.bind(2, channel.id);
      q.bind(3, wanted);
      q.exec();
      app.realtime().emit_to_user(
          user.user_id, "unread:changed",
          {{"communityId", channel.community_id ? json(*channel.community_id) : json(nullptr)},
           {"channelId", channel.id},
           {"sequence", wanted}});
      current = wanted;
    }
    return Reply::ok({{"channelId", channel.id},
                      {"lastReadSequence", current},
                      {"unreadCount", unread_count(app, user.user_id, channel.id)}});
  });
}

}  // namespace ostrel::api
