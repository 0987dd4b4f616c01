// What the community, conversation, message and upload routes share: the
// permission bits and checks, who may see which channel, and the records
// (users, messages) in the shape the client reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/permissions.hpp"
#include "core/text.hpp"

namespace ostrel::api {

// ---- community membership and permissions ----
struct Membership {
  std::string community_id;
  std::string owner_id;
  std::string member_id;         // empty when the user is not a member
  std::int64_t permissions = 0;  // effective set
  int rank = 0;                  // largest position among the member's roles
  bool owner = false;
  std::int64_t timeout_until = 0;
  bool member() const { return !member_id.empty(); }
  bool holds(std::int64_t bit) const { return (permissions & bit) != 0; }
};

bool community_exists(App& app, const std::string& community_id);
// The user's standing in the community (not a member: no permissions).
Membership membership(App& app, const std::string& community_id, const std::string& user_id);
// 404 when the community does not exist or the user is not a member (a
// stranger learns nothing about it).
Membership require_member(App& app, const std::string& community_id, const std::string& user_id);
void require_permission(const Membership& m, std::int64_t bit, std::string_view action);
// Rank of a member by membership id.
int member_rank(App& app, const std::string& member_id);
// Whether `actor` may act on the member `target_user_id` (owner on everyone,
// others only strictly above the target's rank, never on the owner).
bool can_act_on(App& app, const Membership& actor, const std::string& target_user_id);

// ---- channels (community channels and conversations alike) ----
struct ChannelRef {
  std::string id;
  std::optional<std::string> community_id;  // nullopt: a conversation
  std::string kind;                         // TEXT, VOICE, CATEGORY, DIRECT, GROUP_DIRECT
  bool is_private = false;  // community channels only: seen by channel managers alone
};
std::optional<ChannelRef> find_channel(App& app, const std::string& channel_id);
// Whether the user may read the channel (member with VIEW_CHANNEL, or participant).
bool can_view(App& app, const ChannelRef& channel, const std::string& user_id);
bool can_view(const Membership& m, bool is_private);
// Users who can read the channel.
std::vector<std::string> channel_audience(App& app, const ChannelRef& channel);
// Users who are members of the community.
std::vector<std::string> community_members(App& app, const std::string& community_id);
// Drops the gateway subscriptions the users hold to channels of the community
// they may no longer read: after leaving, a kick, a ban or a change of roles.
void drop_lost_subscriptions(App& app, const std::string& community_id,
                             const std::vector<std::string>& user_ids);

// ---- records ----
json user_record(App& app, const std::string& user_id);
bool user_exists(App& app, const std::string& user_id);
json message_record(App& app, const std::string& message_id);
std::int64_t latest_sequence(App& app, const std::string& channel_id);
// The same on a given connection (the database writer's).
std::int64_t latest_sequence(Database& db, const std::string& channel_id);
std::int64_t last_read_sequence(App& app, const std::string& user_id,
                                const std::string& channel_id);
// Messages after the user's read point not written by the user.
std::int64_t unread_count(App& app, const std::string& user_id, const std::string& channel_id);
std::string iso_or_null_text(std::int64_t ms);

// Nullable column helpers.
json text_or_null(const SQLite::Column& column);

}  // namespace ostrel::api
