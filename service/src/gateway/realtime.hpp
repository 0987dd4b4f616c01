// The seam between the realtime gateway and the rest of the service.
// The gateway implements Realtime (API handlers push events through it);
// the service implements GatewayDelegate (the gateway asks it about users).
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gateway {

struct Identity {
  std::string user_id;
  std::string session_id;  // the sign-in session the access token belongs to
  std::chrono::system_clock::time_point expires_at;  // of the access token
};

class GatewayDelegate {
 public:
  virtual ~GatewayDelegate() = default;
  // Checks the access token of a namespace connect; nullopt refuses it.
  virtual std::optional<Identity> authenticate(std::string_view access_token) = 0;
  // Whether the user may subscribe to a channel (community channel or conversation).
  virtual bool can_subscribe(const std::string& user_id, const std::string& channel_id) = 0;
  // Whether the user may post in the channel right now; typing is shown only then.
  virtual bool can_post(const std::string& user_id, const std::string& channel_id) {
    return can_subscribe(user_id, channel_id);
  }
  // The user's first connection came up (true) or last one went down (false).
  virtual void presence_changed(const std::string& user_id, bool online) = 0;
};

class Realtime {
 public:
  virtual ~Realtime() = default;
  // To every connection of the user.
  virtual void emit_to_user(const std::string& user_id, std::string_view event,
                            const nlohmann::json& payload) = 0;
  // To every connection of each of the (distinct) users; the event is
  // encoded once for all of them.
  virtual void emit_to_users(const std::vector<std::string>& user_ids, std::string_view event,
                             const nlohmann::json& payload) {
    for (const auto& user_id : user_ids) emit_to_user(user_id, event, payload);
  }
  // To every connection subscribed to the channel, optionally leaving out one user.
  virtual void emit_to_channel(const std::string& channel_id, std::string_view event,
                               const nlohmann::json& payload,
                               const std::optional<std::string>& except_user = std::nullopt) = 0;
  virtual bool is_online(const std::string& user_id) const = 0;
  // Whether any connection of the user is subscribed to the channel.
  virtual bool is_watching(const std::string& user_id, const std::string& channel_id) const = 0;
  // Ends every connection of the user (sign-out everywhere, password reset).
  virtual void disconnect_user(const std::string& user_id) = 0;
  // Ends the connections opened with the tokens of one sign-in session.
  virtual void disconnect_session(const std::string& session_id) = 0;
  // Drops the user's subscriptions to the channels (the user lost access to them).
  virtual void unsubscribe_user(const std::string& user_id,
                                const std::vector<std::string>& channel_ids) = 0;
  // Drops every subscription to the channels (they were deleted).
  virtual void unsubscribe_all(const std::vector<std::string>& channel_ids) = 0;
};

}  // namespace ostrel::gateway
