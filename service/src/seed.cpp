/*
 * Fills an empty database with demo accounts, friendships and one pending friend request, then
 * lets registered hooks add their own data, all in one write transaction. At the end it logs the
 * demo logins.
 */
#include "seed.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "core/log.hpp"

namespace ostrel::api {

namespace {

struct DemoUser {
  const char* handle;
  const char* display_name;
  const char* role;
};

constexpr DemoUser kUsers[] = {
    {"alice", "Алиса Орлова", "PLATFORM_ADMIN"},
    {"boris", "Борис Ветров", "USER"},
    {"vera", "Вера Соколова", "USER"},
    {"dmitry", "Дмитрий Лесной", "USER"},
};

// Friendships between the first three; dmitry has asked alice.
constexpr std::pair<const char*, const char*> kFriends[] = {
    {"alice", "boris"}, {"alice", "vera"}, {"boris", "vera"}};

}  // namespace

Status seed_demo(App& app) {
  // Any existing user makes the seed a no-op that still returns Done, so running it again never
  // duplicates data.
  if (app.db().execAndGet("SELECT COUNT(*) FROM users").getInt64() > 0) {
    log::info("seed skipped", {{"reason", "the database is not empty"}});
    return Done{};
  }
  // The password is hashed once and shared by every demo account. A hashing failure returns before
  // the database is touched.
  auto hashed = crypto::hash_password(app.config().demo_password, app.password_cost());
  if (!hashed) return Error{hashed.error()};
  std::map<std::string, std::string> ids;
  std::int64_t now = app.clock().now_ms();
  try {
    auto transaction = app.write_transaction();
    for (const auto& user : kUsers) {
      std::string id = crypto::random_uuid();
      // The handle-to-id map lets the friendship rows and the hooks refer to accounts by handle.
      ids[user.handle] = id;
      SQLite::Statement insert(app.db(),
                               "INSERT INTO users (id, handle, display_name, password_hash, "
                               "account_role, created_at) VALUES (?, ?, ?, ?, ?, ?)");
      insert.bind(1, id);
      insert.bind(2, user.handle);
      insert.bind(3, user.display_name);
      insert.bind(4, *hashed);
      insert.bind(5, user.role);
      insert.bind(6, now);
      insert.exec();
    }
    for (const auto& [a, b] : kFriends) {
      SQLite::Statement insert(app.db(),
                               "INSERT INTO friendships (id, user_low, user_high, created_at) "
                               "VALUES (?, ?, ?, ?)");
      insert.bind(1, crypto::random_uuid());
      // Ids are ordered low and high, matching how friendships are looked up elsewhere.
      insert.bind(2, std::min(ids[a], ids[b]));
      insert.bind(3, std::max(ids[a], ids[b]));
      insert.bind(4, now);
      insert.exec();
    }
    SQLite::Statement request(app.db(),
                              "INSERT INTO friend_requests (id, from_user_id, to_user_id, "
                              "created_at) VALUES (?, ?, ?, ?)");
    request.bind(1, crypto::random_uuid());
    request.bind(2, ids["dmitry"]);
    request.bind(3, ids["alice"]);
    request.bind(4, now);
    request.exec();
    // Communities, channels and their history come from the features that own them.
    for (const auto& seed : app.hooks().demo_seed) seed(ids);
    transaction.commit();
  } catch (const std::exception& e) {
    // Any exception, from SQL or a hook, becomes an Error value instead of escaping.
    return Error{std::string("the demo seed failed: ") + e.what()};
  }
  json accounts = json::array();
  for (const auto& user : kUsers) {
    accounts.push_back(
        {{"login", user.handle}, {"password", app.config().demo_password}, {"role", user.role}});
  }
  // The log lists each login with the configured demo password and its role.
  log::info("demo accounts", {{"accounts", accounts}});
  return Done{};
}

}  // namespace ostrel::api
