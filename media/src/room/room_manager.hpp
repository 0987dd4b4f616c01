// The server's rooms and its port's routes: signalling upgrades on /rtc, the
// token check the client calls when an upgrade fails (/rtc/validate), and
// the RoomService API. Rooms are made on first join and dropped when empty.
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <string>

#include "auth/token.hpp"
#include "room/room.hpp"
#include "signal/http_server.hpp"

namespace ostrel::media::room {

struct ServerSettings {
  auth::KeySet keys;
  std::size_t max_rooms = 1000;
  RoomSettings room;
};

class RoomManager {
 public:
  RoomManager(boost::asio::io_context& io, ServerSettings settings);
  signal::HttpHandlers http_handlers();

  std::map<std::string, std::unique_ptr<Room>>& rooms() { return rooms_; }
  const ServerSettings& settings() const { return settings_; }

 private:
  signal::Response on_request(const signal::Request& request);
  signal::HttpHandlers::UpgradeDecision on_upgrade(const signal::Request& request);
  // Token and capacity checks shared by the upgrade and /rtc/validate.
  Result<auth::Claims> admit(std::string_view access_token) const;

  boost::asio::io_context& io_;
  ServerSettings settings_;
  std::map<std::string, std::unique_ptr<Room>> rooms_;
};

// The path and the decoded query parameters of a request target.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};
Target parse_target(std::string_view target);

}  // namespace ostrel::media::room
