// The API application: configuration, database, keys, clock, mail, limits,
// the routing table and the realtime seam. Each domain (accounts/, people/,
// ...) adds its routes through the add_*_routes function its header names;
// routes.cpp at the top of the service puts them together.
#pragma once

#include <SQLiteCpp/Transaction.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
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
#include "core/database_writer.hpp"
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
  // The signed-in user of an access token, when it is valid; none registered:
  // nobody is signed in.
  std::function<std::optional<AuthUser>(std::string_view access_token)> access_token_user;
  // Who is told about the user's presence changes (friends, co-members, ...).
  std::vector<std::function<std::vector<std::string>(const std::string& user_id)>>
      presence_audience;
  // Whether the user may watch a channel id (community channel, conversation, ...).
  std::vector<std::function<bool(const std::string& user_id, const std::string& channel_id)>>
      channel_access;
  // Whether the user may post in the channel right now (the gateway shows typing
  // only then); none registered: whoever may watch it.
  std::function<bool(const std::string& user_id, const std::string& channel_id)> channel_post;
  // The development clock moved forward: whatever runs out by time is due now.
  std::vector<std::function<void()>> clock_moved;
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
  // How many people are connected to voice rooms now; none registered: 0.
  std::function<std::int64_t()> voice_participant_count;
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
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // The HTTP server's handler for everything outside the gateway.
  void handle(http::Request&& request, const http::RequestContext& context, http::Respond respond);

  void route(std::string method, std::string_view pattern, RouteHandler handler);
  // A route answered by a plain function of the application and the call.
  void route(std::string method, std::string_view pattern, Reply (*handler)(App&, Call&));

  void attach_realtime(gateway::Realtime& realtime) { realtime_ = &realtime; }
  // From now on slow work (password hashing) runs on worker threads and its
  // results come back through this event loop.
  void attach_event_loop(boost::asio::io_context& io);

  // Runs `work` on a worker thread (it must touch nothing of the application),
  // then `then` with its result on the event loop; the reply of `then`, or the
  // error it throws, answers the request. Without an event loop both run now.
  template <typename T>
  Reply off_loop(std::function<T()> work, std::function<Reply(T)> then);
  gateway::Realtime& realtime() { return *realtime_; }

  // From now on writes given to write_and_wait()/after_write() run on the
  // writer's thread, and this connection leaves its WAL checkpoints to it.
  void attach_writer(std::unique_ptr<DatabaseWriter> writer);
  // Runs `work` in a transaction of the writer and waits for the commit, for
  // callers that need the stored rows at once; `then` runs later on the event
  // loop, in commit order, with Done{} or the error that undid the work.
  // Without a writer both run now, on this connection.
  Status write_and_wait(DatabaseWriter::Work work, DatabaseWriter::Then then);
  // A reply that comes once `work` is committed: the reply of `then` (or the
  // error it throws) on the event loop; 500 when the work was undone.
  Reply after_write(DatabaseWriter::Work work, std::function<Reply()> then);

  // The signed-in user of the request (Bearer access token), or 401.
  AuthUser require_user(Call& call);

  const Config& config() const { return config_; }
  Clock& clock() { return clock_; }
  SQLite::Database& db() { return database_.sql(); }
  // A transaction on this connection that takes the write lock at its start.
  // The database writer's connection may commit between a deferred
  // transaction's first read and its first write, which then fails as busy.
  SQLite::Transaction write_transaction() {
    return SQLite::Transaction(db(), SQLite::TransactionBehavior::IMMEDIATE);
  }
  Database& database() { return database_; }
  // A compiled statement of the database, reused across requests.
  Database::Statement statement(std::string_view sql) { return database_.prepare(sql); }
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
  // Routes the request and gives its answer to `done`, at once or later.
  void answer(const http::Request& request, const http::RequestContext& context,
              std::function<void(http::Response&&)> done);
  // The reply of `make`, or the answer for the error it throws.
  static Reply guarded(const std::function<Reply()>& make);
  // Runs `work` in a transaction of this connection, now.
  Status write_here(const DatabaseWriter::Work& work);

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
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<DatabaseWriter> writer_;
  // Last, so that it is joined before anything its work returns to goes away.
  std::unique_ptr<boost::asio::thread_pool> workers_;
};

template <typename T>
Reply App::off_loop(std::function<T()> work, std::function<Reply(T)> then) {
  if (!io_) return then(work());
  Reply reply;
  reply.later = [this, work = std::move(work),
                 then = std::move(then)](std::function<void(Reply)> finish) {
    boost::asio::post(*workers_, [this, work, then, finish] {
      T result = work();
      boost::asio::post(*io_, [result = std::move(result), then, finish]() mutable {
        finish(guarded([&] { return then(std::move(result)); }));
      });
    });
  };
  return reply;
}

}  // namespace ostrel::api
