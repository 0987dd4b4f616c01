// The API application: configuration, database, keys, clock, mail, limits,
// the routing table and the realtime seam. Features add their routes in
// their own files (auth.cpp, people.cpp, ...) through the add_*_routes
// functions called from build_routes() in app.cpp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/call.hpp"
#include "api/mailbox.hpp"
#include "api/rate_limiter.hpp"
#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/database.hpp"
#include "gateway/realtime.hpp"
#include "http/router.hpp"

namespace ostrel::api {

struct Keys {
  crypto::Key master;  // only for deriving further sub-keys
  crypto::Key tokens;  // keyed hashes of tokens and codes
  crypto::Key seal;    // secrets stored at rest (TOTP secrets)
  static Keys derive(const crypto::Key& master);
};

// Extension points between features: a feature that owns some data registers
// here what others need to know about it, so neither includes the other.
struct Hooks {
  // Who is told about the user's presence changes (friends, co-members, ...).
  std::vector<std::function<std::vector<std::string>(const std::string& user_id)>>
      presence_audience;
  // Whether the user may watch a channel id (community channel, conversation, ...).
  std::vector<std::function<bool(const std::string& user_id, const std::string& channel_id)>>
      channel_access;
  // A friendship between the two users ended (the direct conversation's history is reset here).
  std::vector<std::function<void(const std::string& user_a, const std::string& user_b)>>
      friendship_removed;
  // Whether the user may use the asset as a picture of their own; none registered: any id.
  std::function<bool(const std::string& user_id, const std::string& asset_id)> own_picture_asset;
  // Where an asset is shown from; none registered: null.
  std::function<std::optional<std::string>(const std::string& asset_id)> asset_display_url;
  // Further demo data (communities, channels, history) for --seed demo, given the
  // demo users' ids by user name; runs once, right after the users are created.
  std::vector<std::function<void(const std::map<std::string, std::string>& user_ids)>> demo_seed;
};

// Events go nowhere until the gateway is attached.
class NullRealtime : public gateway::Realtime {
 public:
  void emit_to_user(const std::string&, std::string_view, const nlohmann::json&) override {}
  void emit_to_channel(const std::string&, std::string_view, const nlohmann::json&,
                       const std::optional<std::string>&) override {}
  bool is_online(const std::string&) const override { return false; }
  bool is_watching(const std::string&, const std::string&) const override { return false; }
  void disconnect_user(const std::string&) override {}
  void disconnect_session(const std::string&) override {}
  void unsubscribe_user(const std::string&, const std::vector<std::string>&) override {}
  void unsubscribe_all(const std::vector<std::string>&) override {}
};

class App {
 public:
  App(Config config, Database& database, Keys keys);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The HTTP server's handler for everything outside the gateway.
  void handle(http::Request&& request, const http::RequestContext& context, http::Respond respond);

  void route(std::string method, std::string_view pattern, RouteHandler handler);
  // A route answered by a plain function of the application and the call.
  void route(std::string method, std::string_view pattern, Reply (*handler)(App&, Call&));

  void attach_realtime(gateway::Realtime& realtime) { realtime_ = &realtime; }
  gateway::Realtime& realtime() { return *realtime_; }

  // The signed-in user of the request (Bearer access token), or 401.
  AuthUser require_user(Call& call);

  const Config& config() const { return config_; }
  Clock& clock() { return clock_; }
  SQLite::Database& db() { return database_.sql(); }
  const Keys& keys() const { return keys_; }
  Mailbox& mailbox() { return mailbox_; }
  RateLimiter& limits() { return limits_; }
  Hooks& hooks() { return hooks_; }
  crypto::PasswordCost password_cost() const {
    return {config_.pwhash_ops, config_.pwhash_mem_kib};
  }

  // Answers the request; exposed for tests that drive the API without sockets.
  http::Response dispatch(const http::Request& request, const http::RequestContext& context);

 private:
  void build_routes();

  Config config_;
  Database& database_;
  Keys keys_;
  Clock clock_;
  Mailbox mailbox_;
  RateLimiter limits_;
  Hooks hooks_;
  NullRealtime null_realtime_;
  gateway::Realtime* realtime_;
  http::Router<RouteHandler> router_;
};

// Route groups, each in its own file.
void add_auth_routes(App& app);
void add_account_routes(App& app);
void add_people_routes(App& app);
void add_dev_routes(App& app);

}  // namespace ostrel::api
