/*
 * Implements the shared membership checks, channel visibility rules and client records, mostly
 * through prepared statements from app.statement. membership is the core: it builds the effective
 * permission set and rank that require_member, require_permission, can_act_on, can_view and
 * drop_lost_subscriptions all rely on. find_channel resolves an id as either a community channel
 * or a conversation, and visibility then comes from membership for the first and from participant
 * rows for the second. The record builders turn users and messages into client JSON, with
 * message_record embedding user_record for the author.
 */
#include "spaces/spaces.hpp"

#include <SQLiteCpp/Statement.h>

#include <algorithm>
#include <stdexcept>

#include "api/request_checks.hpp"

namespace ostrel::api {

// A NULL column becomes JSON null; any other value is read as text.
json text_or_null(const SQLite::Column& column) {
  if (column.isNull()) return nullptr;
  return column.getString();
}

// Formats the timestamp with iso8601 for every input, including zero.
std::string iso_or_null_text(std::int64_t ms) { return iso8601(ms); }

// ---- membership ----

bool community_exists(App& app, const std::string& community_id) {
  // Reports only whether a row exists; no community data is read.
  auto q = app.statement("SELECT 1 FROM communities WHERE id = ?");
  q.bind(1, community_id);
  return q.executeStep();
}

// Fills the result in stages and returns early at two points. With no such community, everything
// stays at its default. For a non-member, owner_id and owner are set but member_id stays empty, so
// member() is false and permissions stay 0.
Membership membership(App& app, const std::string& community_id, const std::string& user_id) {
  Membership m;
  m.community_id = community_id;
  auto c = app.statement("SELECT owner_id FROM communities WHERE id = ?");
  c.bind(1, community_id);
  if (!c.executeStep()) return m;
  m.owner_id = c.getColumn(0).getString();
  m.owner = m.owner_id == user_id;

  auto q =
      app.statement("SELECT id, timeout_until FROM members WHERE community_id = ? AND user_id = ?");
  q.bind(1, community_id);
  q.bind(2, user_id);
  if (!q.executeStep()) return m;
  m.member_id = q.getColumn(0).getString();
  m.timeout_until = q.getColumn(1).getInt64();

  auto def =
      app.statement("SELECT permissions FROM roles WHERE community_id = ? AND is_default = 1");
  def.bind(1, community_id);
  // Permissions start from the community's default role, or 0 if it has none. The default role's
  // position never enters rank, because rank only scans member_roles.
  std::int64_t permissions = def.executeStep() ? def.getColumn(0).getInt64() : 0;
  auto roles = app.statement(
      "SELECT r.permissions, r.position FROM member_roles mr "
      "JOIN roles r ON r.id = mr.role_id WHERE mr.member_id = ?");
  roles.bind(1, m.member_id);
  // Bits are ORed and rank keeps the largest position. Example: roles with positions 2 and 5 and
  // bits 0b001 and 0b100 give rank 5 and bits 0b101.
  while (roles.executeStep()) {
    permissions |= roles.getColumn(0).getInt64();
    m.rank = std::max(m.rank, roles.getColumn(1).getInt());
  }
  // The owner, or anyone holding ADMINISTRATOR through any role, gets every bit. The final mask
  // drops stored bits outside kAll.
  if (m.owner || (permissions & perm::kAdministrator)) permissions = perm::kAll;
  m.permissions = permissions & perm::kAll;
  return m;
}

Membership require_member(App& app, const std::string& community_id, const std::string& user_id) {
  Membership m = membership(app, community_id, user_id);
  // A missing community and a non-member both yield the same 404.
  if (!m.member()) fail_not_found("Community");
  return m;
}

void require_permission(const Membership& m, std::int64_t bit, std::string_view action) {
  if (!m.holds(bit)) fail_forbidden("You do not have permission to " + std::string(action));
}

int member_rank(App& app, const std::string& member_id) {
  // COALESCE turns a member with no roles into 0, and std::max clamps negative positions to 0, so
  // the result is never below 0.
  auto q = app.statement(
      "SELECT COALESCE(MAX(r.position), 0) FROM member_roles mr "
      "JOIN roles r ON r.id = mr.role_id WHERE mr.member_id = ?");
  q.bind(1, member_id);
  q.executeStep();
  return std::max(0, q.getColumn(0).getInt());
}

bool can_act_on(App& app, const Membership& actor, const std::string& target_user_id) {
  // The owner may act on anyone, including themselves. A non-owner may never act on the owner,
  // whatever their rank.
  if (actor.owner) return true;
  if (target_user_id == actor.owner_id) return false;
  auto q = app.statement("SELECT id FROM members WHERE community_id = ? AND user_id = ?");
  q.bind(1, actor.community_id);
  q.bind(2, target_user_id);
  // A target who is not a member counts as rank 0. The comparison is strict: actor rank 3 against
  // target rank 3 is refused, while 4 against 3 is allowed.
  int target_rank = q.executeStep() ? member_rank(app, q.getColumn(0).getString()) : 0;
  return actor.rank > target_rank;
}

// ---- channels ----

std::optional<ChannelRef> find_channel(App& app, const std::string& channel_id) {
  {
    // Community channels are looked up before conversations. The inner block ends this statement's
    // scope so the name q can be reused below.
    auto q = app.statement("SELECT community_id, kind, is_private FROM channels WHERE id = ?");
    q.bind(1, channel_id);
    if (q.executeStep()) {
      return ChannelRef{channel_id, q.getColumn(0).getString(), q.getColumn(1).getString(),
                        q.getColumn(2).getInt() != 0};
    }
  }
  auto q = app.statement("SELECT kind FROM conversations WHERE id = ?");
  q.bind(1, channel_id);
  // A conversation has no community_id, and is_private keeps its default of false.
  if (q.executeStep()) return ChannelRef{channel_id, std::nullopt, q.getColumn(0).getString()};
  return std::nullopt;
}

bool can_view(const Membership& m, bool is_private) {
  // A private channel needs MANAGE_CHANNELS on top of VIEW_CHANNEL. Owners and administrators hold
  // kAll, so they pass both checks.
  return m.member() && m.holds(perm::kViewChannel) &&
         (!is_private || m.holds(perm::kManageChannels));
}

bool can_view(App& app, const ChannelRef& channel, const std::string& user_id) {
  if (channel.community_id) {
    return can_view(membership(app, *channel.community_id, user_id), channel.is_private);
  }
  auto q = app.statement(
      "SELECT 1 FROM conversation_participants "
      "WHERE conversation_id = ? AND user_id = ?");
  q.bind(1, channel.id);
  q.bind(2, user_id);
  return q.executeStep();
}

std::vector<std::string> channel_audience(App& app, const ChannelRef& channel) {
  std::vector<std::string> users;
  // Private channels check every member with the full membership rules. The member ids are all
  // read before the per-member membership lookups start.
  if (channel.community_id && channel.is_private) {
    auto q = app.statement("SELECT user_id FROM members WHERE community_id = ?");
    q.bind(1, *channel.community_id);
    std::vector<std::string> members;
    while (q.executeStep()) members.push_back(q.getColumn(0).getString());
    for (auto& user : members) {
      if (can_view(membership(app, *channel.community_id, user), true)) {
        users.push_back(std::move(user));
      }
    }
    return users;
  }
  if (channel.community_id) {
    // One query for the common case: the owner, and members whose default or
    // own roles grant VIEW_CHANNEL or ADMINISTRATOR.
    auto q = app.statement(
        "SELECT m.user_id FROM members m JOIN communities c ON c.id = m.community_id "
        "WHERE m.community_id = ?1 AND (c.owner_id = m.user_id "
        "OR EXISTS (SELECT 1 FROM roles r WHERE r.community_id = ?1 AND r.is_default = 1 "
        "AND (r.permissions & ?2) <> 0) "
        "OR EXISTS (SELECT 1 FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
        "WHERE mr.member_id = m.id AND (r.permissions & ?2) <> 0))");
    q.bind(1, *channel.community_id);
    q.bind(2, static_cast<std::int64_t>(perm::kViewChannel | perm::kAdministrator));
    while (q.executeStep()) users.push_back(q.getColumn(0).getString());
    return users;
  }
  // For a conversation, the audience is exactly its participant rows.
  auto q = app.statement("SELECT user_id FROM conversation_participants WHERE conversation_id = ?");
  q.bind(1, channel.id);
  while (q.executeStep()) users.push_back(q.getColumn(0).getString());
  return users;
}

std::vector<std::string> community_members(App& app, const std::string& community_id) {
  auto q = app.statement("SELECT user_id FROM members WHERE community_id = ?");
  q.bind(1, community_id);
  std::vector<std::string> users;
  while (q.executeStep()) users.push_back(q.getColumn(0).getString());
  return users;
}

void drop_lost_subscriptions(App& app, const std::string& community_id,
                             const std::vector<std::string>& user_ids) {
  // The channel list is loaded lazily and only once, when the first online user is reached. If
  // nobody is online, no channel query runs.
  std::optional<std::vector<std::pair<std::string, bool>>> channels;  // id, is_private
  for (const auto& user : user_ids) {
    // Only connected users hold subscriptions.
    if (!app.realtime().is_online(user)) continue;
    if (!channels) {
      channels.emplace();
      auto q = app.statement("SELECT id, is_private FROM channels WHERE community_id = ?");
      q.bind(1, community_id);
      while (q.executeStep()) {
        channels->emplace_back(q.getColumn(0).getString(), q.getColumn(1).getInt() != 0);
      }
    }
    // Membership is recomputed after the change. A kicked or banned user is no longer a member, so
    // can_view fails for every channel and all of them are dropped.
    const Membership m = membership(app, community_id, user);
    std::vector<std::string> lost;
    for (const auto& [id, is_private] : *channels) {
      if (!can_view(m, is_private)) lost.push_back(id);
    }
    // The realtime layer is called only when something was actually lost.
    if (!lost.empty()) app.realtime().unsubscribe_user(user, lost);
  }
}

// ---- records ----

bool user_exists(App& app, const std::string& user_id) {
  auto q = app.statement("SELECT 1 FROM users WHERE id = ?");
  q.bind(1, user_id);
  return q.executeStep();
}

json user_record(App& app, const std::string& user_id) {
  auto q = app.statement(
      "SELECT id, handle, display_name, bio, avatar_asset_id, status_text, "
      "account_role FROM users WHERE id = ?");
  q.bind(1, user_id);
  // An unknown user id raises a 404 rather than returning null.
  if (!q.executeStep()) fail_not_found("User");
  json avatar = text_or_null(q.getColumn(4));
  json avatar_url = nullptr;
  // avatarUrl stays null unless the user has an avatar, the asset_display_url hook is set, and
  // that hook returns a value.
  if (avatar.is_string() && app.hooks().asset_display_url) {
    if (auto url = app.hooks().asset_display_url(avatar.get<std::string>())) avatar_url = *url;
  }
  return json{{"id", q.getColumn(0).getString()},
              {"handle", q.getColumn(1).getString()},
              {"displayName", q.getColumn(2).getString()},
              {"bio", text_or_null(q.getColumn(3))},
              {"avatarAssetId", avatar},
              {"avatarUrl", avatar_url},
              {"statusText", text_or_null(q.getColumn(5))},
              {"presence", app.realtime().is_online(user_id) ? "ONLINE" : "OFFLINE"},
              {"accountRole", q.getColumn(6).getString()}};
}

json message_record(App& app, const std::string& message_id) {
  auto q = app.statement(
      "SELECT id, channel_id, sequence, client_id, content, kind, author_id, "
      "reply_to_id, version, edited_at, deleted_at, created_at "
      "FROM messages WHERE id = ?");
  q.bind(1, message_id);
  if (!q.executeStep()) fail_not_found("Message");
  // A message counts as deleted when deleted_at is set. Its content is then blanked and its
  // attachments are neither queried nor returned.
  bool deleted = !q.getColumn(10).isNull();
  json attachments = json::array();
  if (!deleted) {
    auto a = app.statement(
        "SELECT s.id, s.file_name, s.mime_type, s.size FROM message_attachments ma "
        "JOIN assets s ON s.id = ma.asset_id WHERE ma.message_id = ? "
        "ORDER BY ma.position");
    a.bind(1, message_id);
    while (a.executeStep()) {
      attachments.push_back({{"id", a.getColumn(0).getString()},
                             {"fileName", a.getColumn(1).getString()},
                             {"mimeType", a.getColumn(2).getString()},
                             {"size", a.getColumn(3).getInt64()},
                             {"url", nullptr}});
    }
  }
  return json{{"id", q.getColumn(0).getString()},
              {"channelId", q.getColumn(1).getString()},
              {"sequence", q.getColumn(2).getInt64()},
              {"clientId", q.getColumn(3).getString()},
              {"content", deleted ? std::string() : q.getColumn(4).getString()},
              {"kind", q.getColumn(5).getString()},
              {"callId", nullptr},
              {"author", user_record(app, q.getColumn(6).getString())},
              {"replyToId", text_or_null(q.getColumn(7))},
              {"version", q.getColumn(8).getInt64()},
              {"editedAt",
               q.getColumn(9).isNull() ? json(nullptr) : json(iso8601(q.getColumn(9).getInt64()))},
              {"deletedAt", deleted ? json(iso8601(q.getColumn(10).getInt64())) : json(nullptr)},
              {"createdAt", iso8601(q.getColumn(11).getInt64())},
              {"attachments", attachments},
              {"reactions", json::array()}};
}

std::int64_t latest_sequence(App& app, const std::string& channel_id) {
  return latest_sequence(app.database(), channel_id);
}

std::int64_t latest_sequence(Database& db, const std::string& channel_id) {
  // Returns the larger of the highest message sequence and the channel's floor, or 0 when neither
  // exists. Example: a top message at 7 and a floor of 12 give 12.
  auto q = db.prepare(
      "SELECT MAX(COALESCE((SELECT MAX(sequence) FROM messages "
      "WHERE channel_id = ?1), 0), COALESCE((SELECT sequence FROM "
      "sequence_floors WHERE channel_id = ?1), 0))");
  q.bind(1, channel_id);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

std::int64_t last_read_sequence(App& app, const std::string& user_id,
                                const std::string& channel_id) {
  auto q = app.statement(
      "SELECT last_read_sequence FROM read_states WHERE user_id = ? AND channel_id = ?");
  q.bind(1, user_id);
  q.bind(2, channel_id);
  // With no read_states row, the read point is 0.
  return q.executeStep() ? q.getColumn(0).getInt64() : 0;
}

std::int64_t unread_count(App& app, const std::string& user_id, const std::string& channel_id) {
  // Counts messages past the read point, skipping the user's own messages and deleted ones.
  // Example: read point 5 and messages 6 to 9, one written by the user and one deleted, give 2.
  // With no read_states row, the read point is 0.
  auto q = app.statement(
      "SELECT COUNT(*) FROM messages WHERE channel_id = ?1 AND sequence > "
      "COALESCE((SELECT last_read_sequence FROM read_states "
      "WHERE user_id = ?2 AND channel_id = ?1), 0) "
      "AND author_id <> ?2 AND deleted_at IS NULL");
  q.bind(1, channel_id);
  q.bind(2, user_id);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

}  // namespace ostrel::api
