// The server's rooms and its port's routes: signalling upgrades on /rtc, the
// token check the client calls when an upgrade fails (/rtc/validate), and
// the RoomService API. Rooms are made on first join and dropped when empty.
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/webhooks.hpp"
#include "auth/token.hpp"
#include "room/room.hpp"
#include "signal/http_server.hpp"

namespace ostrel::media::room {

struct ServerSettings {
  auth::KeySet keys;
  std::size_t max_rooms = 1000;
  RoomSettings room;
  // Where room events are sent, signed with the first API key; none: not sent.
  std::optional<api::WebhookTarget> webhook;
};

class RoomManager {
 public:
  RoomManager(boost::asio::io_context& io, ServerSettings settings);
  signal::HttpHandlers http_handlers();

  std::map<std::string, std::unique_ptr<Room>>& rooms() { return rooms_; }
  // Sends everybody away (the clients are told the server is shutting
  // down) and refuses new joins. Each participant's teardown and then its
  // empty room's run as queued work on the io thread, in that order, so
  // work queued after this call runs once every room is gone.
  void shutdown();
  const ServerSettings& settings() const { return settings_; }

 private:
  signal::Response on_request(const signal::Request& request);
  signal::HttpHandlers::UpgradeDecision on_upgrade(const signal::Request& request);
  // Token and capacity checks shared by the upgrade and /rtc/validate; a
  // session being resumed already has its place.
  Result<auth::Claims> admit(std::string_view access_token, bool resuming = false) const;
  void notify(livekit::WebhookEvent event);

  boost::asio::io_context& io_;
  ServerSettings settings_;
  std::unique_ptr<api::WebhookSender> webhooks_;
  bool closing_ = false;
  // Declared last: rooms go first, while what they report to is still there.
  std::map<std::string, std::unique_ptr<Room>> rooms_;
};

// The path and the decoded query parameters of a request target.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;

  // The query parameter `name`, empty when absent.
  std::string param(const std::string& name) const {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
  }
  // A client resuming its session after its signalling socket was lost.
  bool resuming() const { return param("reconnect") == "1"; }
};
Target parse_target(std::string_view target);

}  // namespace ostrel::media::room
