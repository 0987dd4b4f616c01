// Communities, roles and invites: the route groups and the community
// operations other domains and the demo seed use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"

namespace ostrel::api {

void add_community_routes(App& app);
void add_role_routes(App& app);
void add_invite_routes(App& app);
// Registers the hooks through which the gateway and other features ask about
// channels, conversations and assets.
void register_space_hooks(App& app);
// A community with text and voice channels and some history, for --seed demo.
void seed_demo_spaces(App& app, const std::map<std::string, std::string>& user_ids);

std::string create_community(App& app, const std::string& owner_id, const std::string& name,
                             const std::optional<std::string>& description);
// The same without a transaction of its own (inside a larger one).
std::string insert_community(App& app, const std::string& owner_id, const std::string& name,
                             const std::optional<std::string>& description);
std::string insert_channel(App& app, const std::string& community_id, const std::string& name,
                           const std::string& kind, const std::optional<std::string>& parent_id,
                           const std::optional<std::string>& topic, bool is_private);
// Adds the user to the community (no-op for a member); answers the membership id.
std::string add_member(App& app, const std::string& community_id, const std::string& user_id);
bool is_banned(App& app, const std::string& community_id, const std::string& user_id);
// Removes a channel's messages and read points, for a channel that goes away.
void delete_channel_messages(App& app, const std::string& channel_id);
// Removes a channel's messages and read points while the channel stays: its
// numbering goes on after the last sequence it had.
void clear_channel_history(App& app, const std::string& channel_id);
json community_detail(App& app, const std::string& community_id, const std::string& user_id);

}  // namespace ostrel::api
