// Roles, role assignment and moderation. Every request re-checks the caller's
// effective permissions and rank: a member may only touch roles below their
// own highest role and members ranked below them; the owner may do anything.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "api/request_checks.hpp"
#include "calls/voice.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

namespace {

// The fields of a role that permission checks need.
struct RoleRow {
  std::string id;
  int position;
  std::int64_t permissions;
  bool is_default;
};

// The lookup is scoped to the community, so a role id from another community is answered with a
// 404.
RoleRow require_role(App& app, const std::string& community_id, Call& call) {
  std::string id = id_param(call, "roleId", "Role");
  SQLite::Statement q(app.db(),
                      "SELECT position, permissions, is_default FROM roles "
                      "WHERE id = ? AND community_id = ?");
  q.bind(1, id);
  q.bind(2, community_id);
  if (!q.executeStep()) fail_not_found("Role");
  return {id, q.getColumn(0).getInt(), q.getColumn(1).getInt64(), q.getColumn(2).getInt() != 0};
}

// Reads the row again from the database, so replies show the stored values after a write.
json role_json(App& app, const std::string& role_id) {
  SQLite::Statement q(
      app.db(),
      "SELECT id, name, color, position, permissions, is_default FROM roles WHERE id = ?");
  q.bind(1, role_id);
  if (!q.executeStep()) fail_not_found("Role");
  return json{
      {"id", q.getColumn(0).getString()},         {"name", q.getColumn(1).getString()},
      {"color", text_or_null(q.getColumn(2))},    {"position", q.getColumn(3).getInt()},
      {"permissions", q.getColumn(4).getInt64()}, {"isDefault", q.getColumn(5).getInt() != 0}};
}

// A non-owner manages only roles ranked below their own and grants only bits
// they hold themselves.
void require_role_in_reach(const Membership& m, const RoleRow& role) {
  if (m.owner) return;
  // For an ordinary role, the caller's rank must be strictly higher than its position. Example:
  // rank 3 may manage position 2 but not 3.
  if (!role.is_default && role.position >= m.rank) {
    fail_forbidden("You can only manage roles below your highest role");
  }
  // The default role's own position is ignored. A non-owner may manage it only while holding at
  // least one role with position above 0.
  if (role.is_default && m.rank <= 0) {
    fail_forbidden("You can only manage roles below your highest role");
  }
}

void require_grantable(const Membership& m, std::int64_t permissions) {
  // Any requested bit outside the caller's effective set refuses the request. Example: holding
  // 0b0101 and asking for 0b0111 leaves 0b0010, so it is forbidden. The owner is exempt.
  if (!m.owner && (permissions & ~m.permissions) != 0) {
    fail_forbidden("You cannot grant permissions you do not hold");
  }
}

struct MemberRow {
  std::string id;
  std::string user_id;
};

MemberRow require_member_row(App& app, const std::string& community_id, Call& call) {
  std::string id = id_param(call, "memberId", "Member");
  // Member ids are scoped to the community in the same way as role ids.
  SQLite::Statement q(app.db(), "SELECT user_id FROM members WHERE id = ? AND community_id = ?");
  q.bind(1, id);
  q.bind(2, community_id);
  if (!q.executeStep()) fail_not_found("Member");
  return {id, q.getColumn(0).getString()};
}

// Runs every check before the single write, so a refusal changes nothing. The default role is
// refused for both giving and removing.
void change_role_membership(App& app, Call& call, bool give) {
  AuthUser user = app.require_user(call);
  std::string community_id = id_param(call, "communityId", "Community");
  Membership m = require_member(app, community_id, user.user_id);
  RoleRow role = require_role(app, community_id, call);
  MemberRow target = require_member_row(app, community_id, call);
  require_permission(m, perm::kManageRoles, "manage roles");
  if (role.is_default) fail_invalid("Every member holds the default role");
  require_role_in_reach(m, role);
  // A role ranked below one's own may still hold bits one lacks (the owner
  // made it so); giving it would hand those bits out.
  if (give) require_grantable(m, role.permissions);
  // The target member's rank has to be below the caller's as well as the role's position.
  if (!can_act_on(app, m, target.user_id)) {
    fail_forbidden("You can only manage members ranked below you");
  }
  // INSERT OR IGNORE turns a repeated give into a no-op. Removing a role the member does not hold
  // deletes nothing. Both cases still reply 204.
  SQLite::Statement q(app.db(),
                      give ? "INSERT OR IGNORE INTO member_roles (member_id, role_id) "
                             "VALUES (?, ?)"
                           : "DELETE FROM member_roles WHERE member_id = ? AND role_id = ?");
  q.bind(1, target.id);
  q.bind(2, role.id);
  q.exec();
  // Only removal can shrink what a member may read, since permissions are the OR of their roles,
  // so giving a role never triggers a drop.
  if (!give) drop_lost_subscriptions(app, community_id, {target.user_id});
}

}  // namespace

void add_role_routes(App& app) {
  app.route("POST", "/v1/communities/{communityId}/roles", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string community_id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, community_id, user.user_id);
    json body = checked_body(app, call, "createRoleSchema");
    require_permission(m, perm::kManageRoles, "manage roles");
    std::int64_t permissions = body["permissions"].get<std::int64_t>();
    // The bits are checked before a position is chosen, so a refused request inserts nothing.
    require_grantable(m, permissions);
    int position;
    if (m.owner) {
      // The owner's new role goes above every existing role. In a community with no roles,
      // COALESCE yields position 1.
      SQLite::Statement q(
          app.db(), "SELECT COALESCE(MAX(position), 0) + 1 FROM roles WHERE community_id = ?");
      q.bind(1, community_id);
      q.executeStep();
      position = q.getColumn(0).getInt();
    } else {
      // Created just below the creator's highest role, so they can manage it.
      if (m.rank <= 1) fail_forbidden("Your highest role is too low to create roles");
      // Example: rank 5 gives position 4, which stays in the creator's reach. Rank 1 would give
      // position 0, so it is refused above.
      position = m.rank - 1;
    }
    std::string id = crypto::random_uuid();
    SQLite::Statement q(app.db(),
                        "INSERT INTO roles (id, community_id, name, color, position, permissions, "
                        "is_default, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?)");
    q.bind(1, id);
    q.bind(2, community_id);
    q.bind(3, body["name"].get<std::string>());
    // Without a string color the parameter stays unbound, and the color is stored as NULL.
    if (body.contains("color") && body["color"].is_string())
      q.bind(4, body["color"].get<std::string>());
    q.bind(5, position);
    q.bind(6, permissions);
    q.bind(7, app.clock().now_ms());
    q.exec();
    return Reply::ok(role_json(app, id), 201);
  });

  app.route("PATCH", "/v1/communities/{communityId}/roles/{roleId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string community_id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, community_id, user.user_id);
    RoleRow role = require_role(app, community_id, call);
    json body = checked_body(app, call, "updateRoleSchema");
    require_permission(m, perm::kManageRoles, "manage roles");
    // The reach check runs before any update, so a refused call writes nothing.
    require_role_in_reach(m, role);
    // Name, color and permissions commit together or not at all.
    auto tx = app.write_transaction();
    if (body.contains("name")) {
      SQLite::Statement q(app.db(), "UPDATE roles SET name = ? WHERE id = ?");
      q.bind(1, body["name"].get<std::string>());
      q.bind(2, role.id);
      q.exec();
    }
    if (body.contains("color")) {
      SQLite::Statement q(app.db(), "UPDATE roles SET color = ? WHERE id = ?");
      // A present but non-string color leaves the parameter unbound, which stores NULL and clears
      // the color.
      if (body["color"].is_string()) q.bind(1, body["color"].get<std::string>());
      q.bind(2, role.id);
      q.exec();
    }
    if (body.contains("permissions")) {
      std::int64_t permissions = body["permissions"].get<std::int64_t>();
      // Bits the role already had may stay; new ones must be the caller's own.
      require_grantable(m, permissions & ~role.permissions);
      SQLite::Statement q(app.db(), "UPDATE roles SET permissions = ? WHERE id = ?");
      q.bind(1, permissions);
      q.bind(2, role.id);
      q.exec();
    }
    tx.commit();
    if (body.contains("permissions")) {
      // Runs after the commit, so the recomputed memberships see the new bits. Every member is
      // rechecked.
      drop_lost_subscriptions(app, community_id, community_members(app, community_id));
    }
    return Reply::ok(role_json(app, role.id));
  });

  app.route("DELETE", "/v1/communities/{communityId}/roles/{roleId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string community_id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, community_id, user.user_id);
    RoleRow role = require_role(app, community_id, call);
    require_permission(m, perm::kManageRoles, "manage roles");
    if (role.is_default) fail_invalid("The default role cannot be deleted");
    require_role_in_reach(m, role);
    SQLite::Statement q(app.db(), "DELETE FROM roles WHERE id = ?");
    q.bind(1, role.id);
    q.exec();
    // Members who held the deleted role may lose channels, so all members are rechecked once the
    // row is gone.
    drop_lost_subscriptions(app, community_id, community_members(app, community_id));
    return Reply::no_content();
  });

  app.route("PUT", "/v1/communities/{communityId}/roles/{roleId}/members/{memberId}",
            [&app](Call& call) {
              change_role_membership(app, call, true);
              return Reply::no_content();
            });
  app.route("DELETE", "/v1/communities/{communityId}/roles/{roleId}/members/{memberId}",
            [&app](Call& call) {
              change_role_membership(app, call, false);
              return Reply::no_content();
            });

  app.route("POST", "/v1/communities/{communityId}/moderate/{userId}", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string community_id = id_param(call, "communityId", "Community");
    Membership m = require_member(app, community_id, user.user_id);
    std::string target = id_param(call, "userId", "User");
    json body = checked_body(app, call, "moderateCommunityMemberSchema");
    std::string action = body["action"];
    // BAN needs kBanMembers. KICK and TIMEOUT need kKickMembers. Every other action needs
    // kMuteMembers.
    std::int64_t needed = action == "BAN"                           ? perm::kBanMembers
                          : action == "KICK" || action == "TIMEOUT" ? perm::kKickMembers
                                                                    : perm::kMuteMembers;
    require_permission(m, needed, "do this");
    if (target == user.user_id) fail_invalid("You cannot moderate yourself");
    if (!user_exists(app, target)) fail_not_found("User");
    Membership target_membership = membership(app, community_id, target);
    // Only BAN accepts a target who is not a member, which allows banning before they join.
    if (!target_membership.member() && action != "BAN") fail_not_found("Member");
    // A target who is not a member ranks 0, so the caller still needs a role with position above
    // 0.
    if (!can_act_on(app, m, target))
      fail_forbidden("You can only moderate members ranked below you");

    // Binds the target's member id, which is empty when the target was never a member.
    auto update_member = [&](const char* sql) {
      SQLite::Statement q(app.db(), sql);
      q.bind(1, target_membership.member_id);
      q.exec();
    };
    if (action == "KICK") {
      update_member("DELETE FROM members WHERE id = ?");
    } else if (action == "BAN") {
      // The ban row and the member removal commit together.
      auto tx = app.write_transaction();
      SQLite::Statement q(app.db(),
                          "INSERT OR REPLACE INTO bans (community_id, user_id, reason, created_by, "
                          "created_at) VALUES (?, ?, ?, ?, ?)");
      q.bind(1, community_id);
      q.bind(2, target);
      // Without a reason, the column is stored as NULL.
      if (body.contains("reason")) q.bind(3, body["reason"].get<std::string>());
      q.bind(4, user.user_id);
      q.bind(5, app.clock().now_ms());
      q.exec();
      // A banned non-member has no member row to delete.
      if (target_membership.member()) update_member("DELETE FROM members WHERE id = ?");
      tx.commit();
    } else if (action == "TIMEOUT") {
      if (!body.contains("timeoutMinutes")) fail_invalid("timeoutMinutes: Required for TIMEOUT");
      SQLite::Statement q(app.db(), "UPDATE members SET timeout_until = ? WHERE id = ?");
      // Example: timeoutMinutes 10 sets timeout_until to now + 600,000 ms.
      q.bind(1, app.clock().now_ms() + body["timeoutMinutes"].get<std::int64_t>() * 60000);
      q.bind(2, target_membership.member_id);
      q.exec();
    } else if (action == "MUTE") {
      update_member("UPDATE members SET voice_muted = 1 WHERE id = ?");
    } else if (action == "UNMUTE") {
      update_member("UPDATE members SET voice_muted = 0 WHERE id = ?");
    } else if (action == "DEAFEN") {
      update_member("UPDATE members SET voice_deafened = 1 WHERE id = ?");
    } else if (action == "UNDEAFEN") {
      update_member("UPDATE members SET voice_deafened = 0 WHERE id = ?");
    }
    if (action == "KICK" || action == "BAN") {
      // Subscriptions are dropped only for a kick or a ban, because only those end membership.
      drop_lost_subscriptions(app, community_id, {target});
      // The removed member's open workspaces drop the community at once.
      app.realtime().emit_to_user(target, "community:removed", {{"id", community_id}});
    }
    // Every action, including the ones handled above, ends in moderate_voice, which supplies the
    // reply.
    return moderate_voice(app, community_id, target, action);
  });
}

}  // namespace ostrel::api
