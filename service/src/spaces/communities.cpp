// Communities, their channels and members: listing, the detail with the
// caller's effective permissions, creation, profile changes, deletion,
// channel management, leaving, adding by user name and voice occupancy.
#include "spaces/communities.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "api/request_checks.hpp"
#include "calls/voice.hpp"
#include "spaces/spaces.hpp"
#include "uploads/uploads.hpp"

namespace ostrel::api {

namespace {

// Builds the client's channel record from a row selected with kChannelColumns, reading columns in
// that order: id, community_id, kind, name, parent_id, topic, is_private, position. An unread
// count is computed only for TEXT channels; every other kind reports 0.
json channel_record(App& app, SQLite::Statement& q, const std::string& user_id) {
  std::string id = q.getColumn(0).getString();
  std::string kind = q.getColumn(2).getString();
  return json{{"id", id},
              {"communityId", q.getColumn(1).getString()},
              {"name", q.getColumn(3).getString()},
              {"kind", kind},
              {"parentId", text_or_null(q.getColumn(4))},
              {"topic", text_or_null(q.getColumn(5))},
              {"isPrivate", q.getColumn(6).getInt() != 0},
              {"position", q.getColumn(7).getInt()},
              {"unreadCount", kind == "TEXT" ? unread_count(app, user_id, id) : 0}};
}

// The trailing space lets callers append a WHERE clause directly.
constexpr const char* kChannelColumns =
    "SELECT id, community_id, kind, name, parent_id, topic, is_private, position FROM channels ";

// Reads a row in the column order of the roles query in load_community: id, name, color, position,
// permissions, is_default.
json role_record(SQLite::Statement& q) {
  return json{
      {"id", q.getColumn(0).getString()},         {"name", q.getColumn(1).getString()},
      {"color", text_or_null(q.getColumn(2))},    {"position", q.getColumn(3).getInt()},
      {"permissions", q.getColumn(4).getInt64()}, {"isDefault", q.getColumn(5).getInt() != 0}};
}

// Sums unread counts over the community's text channels that this membership may view. Example:
// visible channels with 3 and 0 unread plus a hidden private channel with 5 unread give 3.
std::int64_t community_unread(App& app, const Membership& m, const std::string& user_id) {
  SQLite::Statement q(
      app.db(), "SELECT id, is_private FROM channels WHERE community_id = ? AND kind = 'TEXT'");
  q.bind(1, m.community_id);
  std::int64_t total = 0;
  std::vector<std::string> visible;
  // The ids are gathered first, so the unread_count queries run only after this statement has
  // finished stepping.
  while (q.executeStep()) {
    if (can_view(m, q.getColumn(1).getInt() != 0)) visible.push_back(q.getColumn(0).getString());
  }
  for (const auto& id : visible) total += unread_count(app, user_id, id);
  return total;
}

// The membership is used only for the unread total. A missing community row ends the request
// through fail_not_found.
json community_summary(App& app, const std::string& community_id, const Membership& m,
                       const std::string& user_id) {
  SQLite::Statement q(app.db(),
                      "SELECT id, name, description, icon_asset_id, owner_id, created_at "
                      "FROM communities WHERE id = ?");
  q.bind(1, community_id);
  if (!q.executeStep()) fail_not_found("Community");
  return json{{"id", q.getColumn(0).getString()},
              {"name", q.getColumn(1).getString()},
              {"description", text_or_null(q.getColumn(2))},
              {"iconAssetId", text_or_null(q.getColumn(3))},
              {"ownerId", q.getColumn(4).getString()},
              {"createdAt", iso8601(q.getColumn(5).getInt64())},
              {"unreadCount", community_unread(app, m, user_id)}};
}

// Builds the full community view. require_member runs first, so a non-member is rejected before
// any detail is read. The membership's permissions are reported as myPermissions.
json load_community(App& app, const std::string& community_id, const std::string& user_id) {
  Membership m = require_member(app, community_id, user_id);
  json detail = community_summary(app, community_id, m, user_id);
  detail["myPermissions"] = m.permissions;

  json channels = json::array();
  {
    SQLite::Statement q(app.db(), std::string(kChannelColumns) +
                                      "WHERE community_id = ? ORDER BY position, created_at");
    q.bind(1, community_id);
    while (q.executeStep()) {
      // Channels the membership cannot view, judged by their private flag, are left out of the
      // list.
      if (!can_view(m, q.getColumn(6).getInt() != 0)) continue;
      channels.push_back(channel_record(app, q, user_id));
    }
  }
  detail["channels"] = std::move(channels);

  json roles = json::array();
  std::map<std::string, json> role_by_id;
  {
    // is_default sorts ascending, so custom roles come first, highest position first, and the
    // default role comes last.
    SQLite::Statement q(app.db(),
                        "SELECT id, name, color, position, permissions, is_default FROM roles "
                        "WHERE community_id = ? ORDER BY is_default, position DESC, created_at");
    q.bind(1, community_id);
    while (q.executeStep()) {
      json role = role_record(q);
      // The map lets each member's role entries reuse these records without querying the roles
      // again.
      role_by_id[role["id"].get<std::string>()] = role;
      roles.push_back(std::move(role));
    }
  }
  detail["roles"] = std::move(roles);

  json members = json::array();
  {
    // The comparison yields 1 for the owner, so sorting it descending puts the owner first. Other
    // members follow by join time, with id breaking ties.
    SQLite::Statement q(app.db(),
                        "SELECT m.id, m.user_id, m.nickname, m.voice_muted, m.voice_deafened, "
                        "m.joined_at FROM members m JOIN communities c ON c.id = m.community_id "
                        "WHERE m.community_id = ? "
                        "ORDER BY (m.user_id = c.owner_id) DESC, m.joined_at, m.id");
    q.bind(1, community_id);
    while (q.executeStep()) {
      std::string member_id = q.getColumn(0).getString();
      json member{{"id", member_id},
                  {"userId", q.getColumn(1).getString()},
                  {"user", user_record(app, q.getColumn(1).getString())},
                  {"nickname", text_or_null(q.getColumn(2))},
                  {"voiceMuted", q.getColumn(3).getInt() != 0},
                  {"voiceDeafened", q.getColumn(4).getInt() != 0},
                  {"joinedAt", iso8601(q.getColumn(5).getInt64())},
                  {"roles", json::array()}};
      // One query per member lists its roles, highest position first. Each role is wrapped as an
      // object with a role key.
      SQLite::Statement r(
          app.db(),
          "SELECT mr.role_id FROM member_roles mr JOIN roles r ON r.id = mr.role_id "
          "WHERE mr.member_id = ? ORDER BY r.position DESC");
      r.bind(1, member_id);
      while (r.executeStep()) {
        auto role = role_by_id.find(r.getColumn(0).getString());
        // A role id that is not among this community's roles is skipped.
        if (role != role_by_id.end()) member["roles"].push_back({{"role", role->second}});
      }
      members.push_back(std::move(member));
    }
  }
  detail["members"] = std::move(members);
  return detail;
}

struct ChannelRow {
  std::string id;
  std::string community_id;
  std::string kind;
};

// Resolves the channelId path parameter to its community and kind, and answers not found for an
// unknown id. Membership in the community is checked by the callers afterwards.
ChannelRow require_community_channel(App& app, Call& call) {
  std::string id = id_param(call, "channelId", "Channel");
  SQLite::Statement q(app.db(), "SELECT community_id, kind FROM channels WHERE id = ?");
  q.bind(1, id);
  if (!q.executeStep()) fail_not_found("Channel");
  return {id, q.getColumn(0).getString(), q.getColumn(1).getString()};
}

// Channels of every kind share one position sequence per community. COALESCE turns an empty
// community into 0; with positions 0, 1 and 2 the next position is 3.
int next_channel_position(App& app, const std::string& community_id) {
  SQLite::Statement q(
      app.db(), "SELECT COALESCE(MAX(position), -1) + 1 FROM channels WHERE community_id = ?");
  q.bind(1, community_id);
  q.executeStep();
  return q.getColumn(0).getInt();
}

}  // namespace

// Appends a channel at the end of its community's order. Parameters 5 and 6 are bound only when
// given, and SQLite stores an unbound parameter as NULL. No transaction is opened here; callers
// that need atomicity supply one.
std::string insert_channel(App& app, const std::string& community_id, const std::string& name,
                           const std::string& kind, const std::optional<std::string>& parent_id,
                           const std::optional<std::string>& topic, bool is_private) {
  std::string id = crypto::random_uuid();
  SQLite::Statement q(app.db(),
                      "INSERT INTO channels (id, community_id, name, kind, parent_id, topic, "
                      "is_private, position, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, community_id);
  q.bind(3, name);
  q.bind(4, kind);
  if (parent_id) q.bind(5, *parent_id);
  if (topic) q.bind(6, *topic);
  q.bind(7, is_private ? 1 : 0);
  q.bind(8, next_channel_position(app, community_id));
  q.bind(9, app.clock().now_ms());
  q.exec();
  return id;
}

// Idempotent: an existing membership's id is returned and nothing is written. The check and the
// insert are separate statements, so they are atomic only inside the caller's transaction.
std::string add_member(App& app, const std::string& community_id, const std::string& user_id) {
  SQLite::Statement existing(app.db(),
                             "SELECT id FROM members WHERE community_id = ? AND user_id = ?");
  existing.bind(1, community_id);
  existing.bind(2, user_id);
  if (existing.executeStep()) return existing.getColumn(0).getString();
  std::string id = crypto::random_uuid();
  SQLite::Statement q(
      app.db(), "INSERT INTO members (id, community_id, user_id, joined_at) VALUES (?, ?, ?, ?)");
  q.bind(1, id);
  q.bind(2, community_id);
  q.bind(3, user_id);
  q.bind(4, app.clock().now_ms());
  q.exec();
  return id;
}

// Any row in bans for the pair counts as banned.
bool is_banned(App& app, const std::string& community_id, const std::string& user_id) {
  SQLite::Statement q(app.db(), "SELECT 1 FROM bans WHERE community_id = ? AND user_id = ?");
  q.bind(1, community_id);
  q.bind(2, user_id);
  return q.executeStep();
}

// Commits only after the community, its default role, the owner's membership and both default
// channels have all been written.
std::string create_community(App& app, const std::string& owner_id, const std::string& name,
                             const std::optional<std::string>& description) {
  auto tx = app.write_transaction();
  std::string id = insert_community(app, owner_id, name, description);
  tx.commit();
  return id;
}

// Writes a new community with a default role named everyone at position 0 with perm::kDefault,
// makes the owner a member, and adds one text channel and one voice channel. Those channels get
// positions 0 and 1. The owner gets no role row; ownership comes from owner_id. An empty
// description stays unbound and is stored as NULL.
std::string insert_community(App& app, const std::string& owner_id, const std::string& name,
                             const std::optional<std::string>& description) {
  std::string id = crypto::random_uuid();
  std::int64_t now = app.clock().now_ms();
  {
    SQLite::Statement q(app.db(),
                        "INSERT INTO communities (id, name, description, owner_id, created_at) "
                        "VALUES (?, ?, ?, ?, ?)");
    q.bind(1, id);
    q.bind(2, name);
    if (description && !description->empty()) q.bind(3, *description);
    q.bind(4, owner_id);
    q.bind(5, now);
    q.exec();
  }
  {
    SQLite::Statement q(app.db(),
                        "INSERT INTO roles (id, community_id, name, color, position, permissions, "
                        "is_default, created_at) VALUES (?, ?, 'everyone', NULL, 0, ?, 1, ?)");
    q.bind(1, crypto::random_uuid());
    q.bind(2, id);
    q.bind(3, perm::kDefault);
    q.bind(4, now);
    q.exec();
  }
  add_member(app, id, owner_id);
  insert_channel(app, id, "общий", "TEXT", std::nullopt, std::nullopt, false);
  insert_channel(app, id, "Голосовой", "VOICE", std::nullopt, std::nullopt, false);
  return id;
}

// Clears the channel's messages, read states and sequence floors. It opens no transaction, so
// callers wrap it in theirs.
void delete_channel_messages(App& app, const std::string& channel_id) {
  for (const char* sql :
       {"DELETE FROM messages WHERE channel_id = ?", "DELETE FROM read_states WHERE channel_id = ?",
        "DELETE FROM sequence_floors WHERE channel_id = ?"}) {
    SQLite::Statement q(app.db(), sql);
    q.bind(1, channel_id);
    q.exec();
  }
}

// The last sequence is read before the delete empties messages and sequence_floors. The new floor
// row is written afterwards, because the delete also removes any earlier floor row for this
// channel.
void clear_channel_history(App& app, const std::string& channel_id) {
  std::int64_t last = latest_sequence(app, channel_id);
  delete_channel_messages(app, channel_id);
  SQLite::Statement floor(app.db(),
                          "INSERT INTO sequence_floors (channel_id, sequence) VALUES (?, ?)");
  floor.bind(1, channel_id);
  floor.bind(2, last);
  floor.exec();
}

json community_detail(App& app, const std::string& community_id, const std::string& user_id) {
  return load_community(app, community_id, user_id);
}

void add_community_routes(App& app) {
  // Lists the caller's communities by join time, then by name. The ids are collected before the
  // summaries are built, so each summary's queries run after this statement has finished.
  app.route("GET", "/v1/communities", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    SQLite::Statement q(
        app.db(),
        "SELECT m.community_id FROM members m JOIN communities c "
        "ON c.id = m.community_id WHERE m.user_id = ? ORDER BY m.joined_at, c.name");
    q.bind(1, user.user_id);
    std::vector<std::string> ids;
    while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
    json list = json::array();
    for (const auto& id : ids) {
      list.push_back(community_summary(app, id, membership(app, id, user.user_id), user.user_id));
    }
    return Reply::ok(list);
  });

  // The body is validated against createCommunitySchema, and description is optional. The reply is
  // the full detail with status 201.
  app.route("POST", "/v1/communities", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    json body = checked_body(app, call, "createCommunitySchema");
    std::optional<std::string> description;
    if (body.contains("description")) description = body["description"].get<std::string>();
    std::string id = create_community(app, user.user_id, body["name"], description);
    return Reply::ok(load_community(app, id, user.user_id), 201);
  });

  app.route("GET", "/v1/communities/{communityId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    return Reply::ok(load_community(app, id, user.user_id));
  });

  // The body is validated before the permission check, so a malformed body from a member without
  // kManageCommunity fails validation first.
  app.route("PATCH", "/v1/communities/{communityId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    json body = checked_body(app, call, "updateCommunitySchema");
    require_permission(m, perm::kManageCommunity, "change this community");
    // A string iconAssetId is lowercased and must pass asset_usable_as_picture. A non-string value
    // takes the branch below that leaves the column NULL.
    if (body.contains("iconAssetId") && body["iconAssetId"].is_string()) {
      std::string asset = lower(body["iconAssetId"].get<std::string>());
      if (!asset_usable_as_picture(app, user.user_id, asset)) {
        fail_invalid("The picture must be a checked image that you uploaded");
      }
      body["iconAssetId"] = asset;
    }
    auto tx = app.write_transaction();
    if (body.contains("name")) {
      SQLite::Statement q(app.db(), "UPDATE communities SET name = ? WHERE id = ?");
      q.bind(1, body["name"].get<std::string>());
      q.bind(2, id);
      q.exec();
    }
    if (body.contains("description")) {
      SQLite::Statement q(app.db(), "UPDATE communities SET description = ? WHERE id = ?");
      // An empty or non-string description leaves parameter 1 unbound, which clears the column to
      // NULL.
      if (body["description"].is_string() && !body["description"].get<std::string>().empty())
        q.bind(1, body["description"].get<std::string>());
      q.bind(2, id);
      q.exec();
    }
    if (body.contains("iconAssetId")) {
      SQLite::Statement q(app.db(), "UPDATE communities SET icon_asset_id = ? WHERE id = ?");
      if (body["iconAssetId"].is_string()) q.bind(1, body["iconAssetId"].get<std::string>());
      q.bind(2, id);
      q.exec();
    }
    tx.commit();
    // Every member's rail and header show the new name and picture.
    for (const auto& member : community_members(app, id)) {
      app.realtime().emit_to_user(member, "community:changed", {{"id", id}});
    }
    return Reply::ok(load_community(app, id, user.user_id));
  });

  // Only the owner may delete. Messages, read states and floors are removed channel by channel
  // before the community row, all in one transaction.
  app.route("DELETE", "/v1/communities/{communityId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    if (!m.owner) fail_forbidden("Only the owner can delete the community");
    auto tx = app.write_transaction();
    std::vector<std::string> channels;
    {
      SQLite::Statement q(app.db(), "SELECT id FROM channels WHERE community_id = ?");
      q.bind(1, id);
      while (q.executeStep()) channels.push_back(q.getColumn(0).getString());
      for (const auto& channel : channels) delete_channel_messages(app, channel);
    }
    // The member list is read before the community row is deleted, so the notification list
    // reflects the members at the moment of deletion.
    const std::vector<std::string> members = community_members(app, id);
    SQLite::Statement q(app.db(), "DELETE FROM communities WHERE id = ?");
    q.bind(1, id);
    q.exec();
    tx.commit();
    // Realtime cleanup and notifications happen only after commit.
    app.realtime().unsubscribe_all(channels);
    for (const auto& member : members) {
      app.realtime().emit_to_user(member, "community:removed", {{"id", id}});
    }
    return Reply::no_content();
  });

  // ---- channels ----

  app.route("POST", "/v1/communities/{communityId}/channels", [&app](Call& call) {
    // Creates a channel after checking kManageChannels. A parent, when given, must be a CATEGORY
    // of this same community, and a category itself may not have a parent, so nesting stays one
    // level deep.
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    json body = checked_body(app, call, "createChannelSchema");
    require_permission(m, perm::kManageChannels, "manage channels");
    std::optional<std::string> parent;
    if (body.contains("parentId") && body["parentId"].is_string()) {
      // The parent id is lowercased before comparison, matching how the icon asset id is handled.
      parent = lower(body["parentId"].get<std::string>());
      if (body["kind"] == "CATEGORY") fail_invalid("A category cannot have a parent");
      SQLite::Statement q(app.db(), "SELECT kind FROM channels WHERE id = ? AND community_id = ?");
      q.bind(1, *parent);
      q.bind(2, id);
      if (!q.executeStep() || q.getColumn(0).getString() != "CATEGORY") {
        fail_invalid("parentId must name a category of this community");
      }
    }
    std::optional<std::string> topic;
    // A missing or empty topic becomes nullopt and is stored as NULL.
    if (body.contains("topic") && body["topic"].is_string() &&
        !body["topic"].get<std::string>().empty())
      topic = body["topic"].get<std::string>();
    std::string channel_id = insert_channel(app, id, body["name"], body["kind"], parent, topic,
                                            body["isPrivate"].get<bool>());
    // The row is read back so the reply carries its assigned position and unread count.
    SQLite::Statement q(app.db(), std::string(kChannelColumns) + "WHERE id = ?");
    q.bind(1, channel_id);
    q.executeStep();
    return Reply::ok(channel_record(app, q, user.user_id), 201);
  });

  // Only the name is changed here. Permission is judged by the membership in the channel's own
  // community.
  app.route("PATCH", "/v1/channels/{channelId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRow channel = require_community_channel(app, call);
    Membership m = require_member(app, channel.community_id, user.user_id);
    json body = checked_body(app, call, "updateChannelSchema");
    require_permission(m, perm::kManageChannels, "manage channels");
    SQLite::Statement u(app.db(), "UPDATE channels SET name = ? WHERE id = ?");
    u.bind(1, body["name"].get<std::string>());
    u.bind(2, channel.id);
    u.exec();
    SQLite::Statement q(app.db(), std::string(kChannelColumns) + "WHERE id = ?");
    q.bind(1, channel.id);
    q.executeStep();
    return Reply::ok(channel_record(app, q, user.user_id));
  });

  app.route("DELETE", "/v1/channels/{channelId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    ChannelRow channel = require_community_channel(app, call);
    Membership m = require_member(app, channel.community_id, user.user_id);
    require_permission(m, perm::kManageChannels, "manage channels");
    auto tx = app.write_transaction();
    // Children of a deleted category are detached to top level rather than deleted, and this
    // happens before the category row goes.
    SQLite::Statement children(app.db(),
                               "UPDATE channels SET parent_id = NULL WHERE parent_id = ?");
    children.bind(1, channel.id);
    children.exec();
    delete_channel_messages(app, channel.id);
    SQLite::Statement q(app.db(), "DELETE FROM channels WHERE id = ?");
    q.bind(1, channel.id);
    q.exec();
    tx.commit();
    app.realtime().unsubscribe_all({channel.id});
    return Reply::no_content();
  });

  // ---- members ----

  app.route("DELETE", "/v1/communities/{communityId}/members/me", [&app](Call& call) {
    // The owner cannot leave and gets a conflict with code OWNER_CANNOT_LEAVE. Otherwise the
    // membership row is deleted and drop_lost_subscriptions handles the realtime side for that
    // user.
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    if (m.owner) fail_conflict("The owner cannot leave the community", "OWNER_CANNOT_LEAVE");
    SQLite::Statement q(app.db(), "DELETE FROM members WHERE id = ?");
    q.bind(1, m.member_id);
    q.exec();
    drop_lost_subscriptions(app, id, {user.user_id});
    return Reply::no_content();
  });

  // Adding a member requires kCreateInvites. The username is matched against users.handle; a
  // banned user is forbidden and an existing member is a conflict, even though add_member alone
  // would accept a duplicate.
  app.route("POST", "/v1/communities/{communityId}/members/by-username", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    json body = checked_body(app, call, "addCommunityMemberSchema");
    require_permission(m, perm::kCreateInvites, "add members");
    SQLite::Statement q(app.db(), "SELECT id FROM users WHERE handle = ?");
    q.bind(1, body["username"].get<std::string>());
    if (!q.executeStep()) fail_not_found("User");
    std::string target = q.getColumn(0).getString();
    if (is_banned(app, id, target)) fail_forbidden("This user is banned from the community");
    if (membership(app, id, target).member()) {
      fail_conflict("This user is already a member of the community", "ALREADY_MEMBER");
    }
    add_member(app, id, target);
    return Reply::ok({{"user", user_record(app, target)}}, 201);
  });

  // Only members may see who is in the voice channels.
  app.route("GET", "/v1/communities/{communityId}/voice-occupants", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, id, user.user_id);
    return voice_occupancy(app, m);
  });
}

}  // namespace ostrel::api
