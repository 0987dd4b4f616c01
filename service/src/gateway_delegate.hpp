// What the realtime gateway asks the service: who holds an access token, who
// may watch a channel, and whom to tell when a user comes online or goes offline.
#pragma once

#include "api/app.hpp"
#include "gateway/realtime.hpp"

namespace ostrel::api {

class GatewayDelegate final : public gateway::GatewayDelegate {
 public:
  explicit GatewayDelegate(App& app) : app_(app) {}

  std::optional<gateway::Identity> authenticate(std::string_view access_token) override;
  bool can_subscribe(const std::string& user_id, const std::string& channel_id) override;
  bool can_post(const std::string& user_id, const std::string& channel_id) override;
  void presence_changed(const std::string& user_id, bool online) override;

 private:
  App& app_;
};

}  // namespace ostrel::api
