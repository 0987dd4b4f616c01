// Invite links: created by members holding CREATE_INVITES, previewed by
// anyone who has the code, and used to join (once per person; repeated joins
// of a member change nothing).
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "api/request_checks.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

namespace {

// One invites row. An empty max_uses means no use limit, and an empty expires_at (milliseconds)
// means the invite never expires.
struct InviteRow {
  std::string code;
  std::string community_id;
  std::optional<std::int64_t> max_uses;
  std::int64_t uses;
  std::optional<std::int64_t> expires_at;
};

// Screens the path code before any query: 1 to 64 characters, each alphanumeric, '-' or '_'. A
// failing code gets the same 404 as an unknown one.
bool plausible_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (char c : code) {
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_')) return false;
  }
  return true;
}

// The invite, or the refusal that explains why it cannot be used.
InviteRow require_usable_invite(App& app, Call& call) {
  const std::string& code = call.param("code");
  if (!plausible_code(code)) fail_not_found("Invite");
  SQLite::Statement q(
      app.db(), "SELECT community_id, max_uses, uses, expires_at FROM invites WHERE code = ?");
  q.bind(1, code);
  if (!q.executeStep()) fail_not_found("Invite");
  // The two nullable columns start empty and are filled only when the stored value is non-NULL.
  InviteRow row{code, q.getColumn(0).getString(), std::nullopt, q.getColumn(2).getInt64(),
                std::nullopt};
  if (!q.getColumn(1).isNull()) row.max_uses = q.getColumn(1).getInt64();
  if (!q.getColumn(3).isNull()) row.expires_at = q.getColumn(3).getInt64();
  return row;
}

void refuse_if_spent(App& app, const InviteRow& invite) {
  // Expiry is checked before the use limit, so an invite that is both expired and full reports
  // INVITE_EXPIRED. An expires_at equal to now already counts as expired. For the limit, 5 uses of
  // a maximum of 5 counts as exhausted.
  if (invite.expires_at && *invite.expires_at <= app.clock().now_ms()) {
    throw ApiError{410, "This invite has expired", "INVITE_EXPIRED"};
  }
  if (invite.max_uses && invite.uses >= *invite.max_uses) {
    throw ApiError{410, "This invite has reached its usage limit", "INVITE_EXHAUSTED"};
  }
}

}  // namespace

void add_invite_routes(App& app) {
  app.route("POST", "/v1/communities/{communityId}/invites", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    std::string community_id = id_param(call, "communityId", "Community");
    // Non-members get a 404 from require_member before the body is validated or the permission is
    // checked.
    Membership m = require_member(app, community_id, user.user_id);
    json body = checked_body(app, call, "createInviteSchema");
    require_permission(m, perm::kCreateInvites, "create invites");
    std::string code = crypto::random_token(12);
    std::int64_t now = app.clock().now_ms();
    std::optional<std::int64_t> expires_at;
    if (body["expiresInHours"].is_number())
      expires_at = now + body["expiresInHours"].get<std::int64_t>() * 3600 * 1000;
    SQLite::Statement q(
        app.db(),
        "INSERT INTO invites (code, community_id, creator_id, max_uses, expires_at, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, code);
    q.bind(2, community_id);
    q.bind(3, user.user_id);
    // Parameters that are never bound stay NULL in SQLite, so a missing maxUses or expiry is
    // stored as NULL: no limit, no expiry.
    if (body["maxUses"].is_number()) q.bind(4, body["maxUses"].get<std::int64_t>());
    if (expires_at) q.bind(5, *expires_at);
    q.bind(6, now);
    q.exec();
    return Reply::ok({{"code", code},
                      {"url", app.config().web_origin() + "/invite/?code=" + code},
                      {"communityId", community_id},
                      {"expiresAt", expires_at ? json(iso8601(*expires_at)) : json(nullptr)},
                      {"maxUses", body["maxUses"]},
                      {"uses", 0}},
                     201);
  });

  app.route("GET", "/v1/invites/{code}", [&app](Call& call) {
    // The preview needs no signed-in user. It refuses spent invites just as joining does.
    InviteRow invite = require_usable_invite(app, call);
    refuse_if_spent(app, invite);
    SQLite::Statement q(app.db(),
                        "SELECT name, description, icon_asset_id, "
                        "(SELECT COUNT(*) FROM members WHERE community_id = c.id) "
                        "FROM communities c WHERE id = ?");
    q.bind(1, invite.community_id);
    // If the community row is gone, the invite is reported as not found.
    if (!q.executeStep()) fail_not_found("Invite");
    return Reply::ok({{"code", invite.code},
                      {"communityId", invite.community_id},
                      {"name", q.getColumn(0).getString()},
                      {"description", text_or_null(q.getColumn(1))},
                      {"iconAssetId", text_or_null(q.getColumn(2))},
                      {"memberCount", q.getColumn(3).getInt64()}});
  });

  app.route("POST", "/v1/invites/{code}/join", [&app](Call& call) {
    AuthUser user = app.require_user(call);
    InviteRow invite = require_usable_invite(app, call);
    // An existing member gets success before the ban and spent checks. Rejoining therefore uses
    // nothing and works even on an expired or full invite.
    if (membership(app, invite.community_id, user.user_id).member()) {
      return Reply::ok({{"communityId", invite.community_id}});
    }
    if (is_banned(app, invite.community_id, user.user_id)) {
      fail_forbidden("You are banned from this community");
    }
    refuse_if_spent(app, invite);
    // The new member and the use count commit together or not at all.
    auto tx = app.write_transaction();
    add_member(app, invite.community_id, user.user_id);
    SQLite::Statement q(app.db(), "UPDATE invites SET uses = uses + 1 WHERE code = ?");
    q.bind(1, invite.code);
    q.exec();
    tx.commit();
    return Reply::ok({{"communityId", invite.community_id}});
  });
}

}  // namespace ostrel::api
