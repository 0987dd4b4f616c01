/*
 * Answers the realtime gateway's questions with the app's own checks and hooks. A token becomes an
 * identity whose expiry comes from the token check. A user may watch a channel when any
 * channel_access hook allows it, and may post by the same rule unless a channel_post hook is set.
 * A presence change goes as "presence:changed" to every user named by any presence_audience hook,
 * except the user in question.
 */
#include "gateway_delegate.hpp"

#include <set>

#include "accounts/sessions.hpp"

namespace ostrel::api {

std::optional<gateway::Identity> GatewayDelegate::authenticate(std::string_view access_token) {
  auto check = check_access_token(app_, access_token);
  if (!check) return std::nullopt;
  return gateway::Identity{check->user.user_id, check->user.session_id,
                           Clock::from_ms(check->expires_at_ms)};
}

bool GatewayDelegate::can_subscribe(const std::string& user_id, const std::string& channel_id) {
  for (const auto& allows : app_.hooks().channel_access) {
    if (allows(user_id, channel_id)) return true;
  }
  return false;
}

bool GatewayDelegate::can_post(const std::string& user_id, const std::string& channel_id) {
  if (app_.hooks().channel_post) return app_.hooks().channel_post(user_id, channel_id);
  return can_subscribe(user_id, channel_id);
}

void GatewayDelegate::presence_changed(const std::string& user_id, bool online) {
  // A set merges users named by several hooks, so each of them is told once.
  std::set<std::string> audience;
  for (const auto& audience_of : app_.hooks().presence_audience) {
    for (auto& other : audience_of(user_id)) audience.insert(std::move(other));
  }
  audience.erase(user_id);
  json payload = {{"userId", user_id}, {"presence", online ? "ONLINE" : "OFFLINE"}};
  for (const auto& other : audience)
    app_.realtime().emit_to_user(other, "presence:changed", payload);
}

}  // namespace ostrel::api
