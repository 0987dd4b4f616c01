// Friends and friend requests. The addressee of a request hears of it through
// a notification; friends hear of each other's presence.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "accounts/accounts.hpp"
#include "api/app.hpp"
#include "api/request_checks.hpp"
#include "api/rules.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "people/people.hpp"

namespace ostrel::api {

namespace {

// Each pair is stored once, with the ids ordered into user_low and user_high, so the user may sit
// in either column and both are searched. UNION also drops duplicates. Registered as the presence
// audience, so these are the users told of this user's presence.
std::vector<std::string> friend_ids(App& app, const std::string& user_id) {
  SQLite::Statement q(app.db(),
                      "SELECT user_high FROM friendships WHERE user_low = ? "
                      "UNION SELECT user_low FROM friendships WHERE user_high = ?");
  q.bind(1, user_id);
  q.bind(2, user_id);
  std::vector<std::string> ids;
  while (q.executeStep()) ids.push_back(q.getColumn(0).getString());
  return ids;
}

bool are_friends(App& app, const std::string& a, const std::string& b) {
  SQLite::Statement q(app.db(), "SELECT 1 FROM friendships WHERE user_low = ? AND user_high = ?");
  // The pair is put in the same min/max order used when storing, so are_friends(a, b) and
  // are_friends(b, a) look up the same row.
  q.bind(1, std::min(a, b));
  q.bind(2, std::max(a, b));
  return q.executeStep();
}

std::string make_friends(App& app, const std::string& a, const std::string& b) {
  // Both callers run this inside a write transaction, so the friendship and the deletion of the
  // requests it settles commit together. INSERT OR IGNORE leaves an existing row for the pair
  // untouched.
  std::string id = crypto::random_uuid();
  SQLite::Statement insert(
      app.db(),
      "INSERT OR IGNORE INTO friendships (id, user_low, user_high, created_at) "
      "VALUES (?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, std::min(a, b));
  insert.bind(3, std::max(a, b));
  insert.bind(4, app.clock().now_ms());
  insert.exec();
  // Requests either way are settled by the friendship.
  SQLite::Statement settle(
      app.db(),
      "DELETE FROM friend_requests WHERE (from_user_id = ? AND to_user_id = ?) "
      "OR (from_user_id = ? AND to_user_id = ?)");
  settle.bind(1, a);
  settle.bind(2, b);
  settle.bind(3, b);
  settle.bind(4, a);
  settle.exec();
  return id;
}

void notify(App& app, const std::string& to, const std::string& title, const std::string& body,
            json data) {
  // The notification only goes to the user's realtime connections; nothing is stored here. data
  // carries the machine-readable type and ids, while title and body are the shown text.
  app.realtime().emit_to_user(to, "notification:created",
                              {{"title", title}, {"body", body}, {"data", std::move(data)}});
}

// A path parameter that must be an identifier; anything else names nothing.
std::string id_param(Call& call, const std::string& name, const char* what) {
  const std::string& value = call.param(name);
  if (!is_uuid(value)) throw ApiError{404, std::string(what) + " not found", "NOT_FOUND"};
  // Lower-casing makes upper- and lower-case spellings of one identifier give the same lookups.
  return lower(value);
}

Reply list_friends(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  // The CASE picks whichever column is not the caller, so the join yields the friend. The list is
  // ordered by the friend's display name, then handle.
  SQLite::Statement q(app.db(),
                      "SELECT f.id, u.id FROM friendships f JOIN users u "
                      "ON u.id = CASE WHEN f.user_low = ? THEN f.user_high ELSE f.user_low END "
                      "WHERE f.user_low = ? OR f.user_high = ? ORDER BY u.display_name, u.handle");
  q.bind(1, auth.user_id);
  q.bind(2, auth.user_id);
  q.bind(3, auth.user_id);
  std::vector<std::pair<std::string, std::string>> rows;
  while (q.executeStep()) rows.emplace_back(q.getColumn(0).getString(), q.getColumn(1).getString());
  q.reset();
  json list = json::array();
  for (const auto& [id, user_id] : rows) {
    list.push_back({{"id", id}, {"user", accounts::user_json(app, user_id, false)}});
  }
  return Reply::ok(list);
}

Reply remove_friend(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  std::string id = id_param(call, "friendId", "Friend");
  // A friendship the caller is not part of answers the same 404 as an unknown id.
  SQLite::Statement q(app.db(),
                      "SELECT user_low, user_high FROM friendships "
                      "WHERE id = ? AND (user_low = ? OR user_high = ?)");
  q.bind(1, id);
  q.bind(2, auth.user_id);
  q.bind(3, auth.user_id);
  if (!q.executeStep()) throw ApiError{404, "Friend not found", "NOT_FOUND"};
  // The ordered pair is read before the reset because the removal hooks receive it.
  std::string low = q.getColumn(0).getString(), high = q.getColumn(1).getString();
  q.reset();
  auto transaction = app.write_transaction();
  SQLite::Statement remove(app.db(), "DELETE FROM friendships WHERE id = ?");
  remove.bind(1, id);
  remove.exec();
  // The direct conversation's history is reset by its owner (conversations).
  for (const auto& removed : app.hooks().friendship_removed) removed(low, high);
  transaction.commit();
  return Reply::no_content();
}

Reply list_requests(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  SQLite::Statement q(app.db(),
                      "SELECT id, from_user_id, to_user_id FROM friend_requests "
                      "WHERE from_user_id = ? OR to_user_id = ? ORDER BY created_at DESC");
  q.bind(1, auth.user_id);
  q.bind(2, auth.user_id);
  struct Row {
    std::string id, from, to;
  };
  std::vector<Row> rows;
  while (q.executeStep()) {
    rows.push_back(
        {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
  }
  q.reset();
  json list = json::array();
  for (const auto& row : rows) {
    // The direction is judged by whether the caller is the addressee, and the listed user is
    // always the other party.
    bool incoming = row.to == auth.user_id;
    list.push_back({{"id", row.id},
                    {"direction", incoming ? "INCOMING" : "OUTGOING"},
                    {"user", accounts::user_json(app, incoming ? row.from : row.to, false)}});
  }
  return Reply::ok(list);
}

Reply send_request(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  std::string target = id_param(call, "userId", "User");
  // Checks run in this order: self (400), unknown target (404), caller's own account missing
  // (401), already friends (409), then a pending request in either direction.
  if (target == auth.user_id) {
    throw ApiError{400, "You cannot send a friend request to yourself", "FRIEND_REQUEST_SELF"};
  }
  auto other = accounts::find_by_id(app, target);
  if (!other) throw ApiError{404, "User not found", "NOT_FOUND"};
  auto me = accounts::find_by_id(app, auth.user_id);
  if (!me) throw ApiError{401, "Authentication required", "UNAUTHORIZED"};
  if (are_friends(app, auth.user_id, target)) {
    throw ApiError{409, "You are already friends", "ALREADY_FRIENDS"};
  }
  SQLite::Statement existing(app.db(),
                             "SELECT id, from_user_id FROM friend_requests "
                             "WHERE (from_user_id = ? AND to_user_id = ?) "
                             "OR (from_user_id = ? AND to_user_id = ?)");
  existing.bind(1, auth.user_id);
  existing.bind(2, target);
  existing.bind(3, target);
  existing.bind(4, auth.user_id);
  if (existing.executeStep()) {
    // A pending request from the caller is a conflict. One from the target is accepted instead,
    // answering the friendship with 200, while a new request answers 201.
    bool mine = existing.getColumn(1).getString() == auth.user_id;
    existing.reset();
    if (mine)
      throw ApiError{409, "The friend request has already been sent", "FRIEND_REQUEST_EXISTS"};
    // They asked first: sending back accepts their request.
    auto transaction = app.write_transaction();
    std::string friendship = make_friends(app, auth.user_id, target);
    transaction.commit();
    // The notification is sent only after commit, so it never announces a friendship that was
    // rolled back.
    notify(app, target, "Заявка принята", me->display_name + " теперь у вас в друзьях",
           {{"type", "FRIEND_ACCEPTED"}, {"userId", auth.user_id}});
    return Reply::ok({{"id", friendship}, {"user", accounts::user_json(app, *other, false)}});
  }
  existing.reset();
  std::string id = crypto::random_uuid();
  SQLite::Statement insert(app.db(),
                           "INSERT INTO friend_requests (id, from_user_id, to_user_id, created_at) "
                           "VALUES (?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, auth.user_id);
  insert.bind(3, target);
  insert.bind(4, app.clock().now_ms());
  insert.exec();
  notify(app, target, "Новая заявка в друзья", me->display_name + " хочет добавить вас в друзья",
         {{"type", "FRIEND_REQUEST"}, {"requestId", id}, {"userId", auth.user_id}});
  return Reply::ok(
      {{"id", id}, {"direction", "OUTGOING"}, {"user", accounts::user_json(app, *other, false)}},
      201);
}

Reply answer_request(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  std::string id = id_param(call, "requestId", "Friend request");
  // The body is validated first, so reading accept as bool relies on the schema; get<bool> throws
  // on any other type.
  json body = require_valid("answerFriendRequestSchema", call.body());
  SQLite::Statement q(app.db(),
                      "SELECT from_user_id, to_user_id FROM friend_requests WHERE id = ? "
                      "AND (from_user_id = ? OR to_user_id = ?)");
  q.bind(1, id);
  q.bind(2, auth.user_id);
  q.bind(3, auth.user_id);
  if (!q.executeStep()) throw ApiError{404, "Friend request not found", "NOT_FOUND"};
  std::string from = q.getColumn(0).getString(), to = q.getColumn(1).getString();
  q.reset();
  // The sender can find the request but gets 403, not 404, when trying to answer it.
  if (to != auth.user_id) {
    throw ApiError{403, "Only the addressee can answer a friend request", "FORBIDDEN"};
  }
  auto transaction = app.write_transaction();
  if (body["accept"].get<bool>()) {
    // make_friends also deletes this request and any reverse one.
    std::string friendship = make_friends(app, from, to);
    transaction.commit();
    auto me = accounts::find_by_id(app, auth.user_id);
    // The display name is looked up after commit; a missing account falls back to a generic name.
    notify(app, from, "Заявка принята",
           (me ? me->display_name : std::string("Пользователь")) + " теперь у вас в друзьях",
           {{"type", "FRIEND_ACCEPTED"}, {"userId", auth.user_id}});
    return Reply::ok({{"id", friendship}, {"user", accounts::user_json(app, from, false)}});
  }
  // A decline deletes only this request and sends no notification.
  SQLite::Statement remove(app.db(), "DELETE FROM friend_requests WHERE id = ?");
  remove.bind(1, id);
  remove.exec();
  transaction.commit();
  return Reply::ok({{"declined", true}});
}

}  // namespace

void add_people_routes(App& app) {
  app.route("GET", "/v1/friends", list_friends);
  app.route("DELETE", "/v1/friends/{friendId}", remove_friend);
  app.route("GET", "/v1/friend-requests", list_requests);
  app.route("POST", "/v1/friend-requests/{userId}", send_request);
  app.route("PATCH", "/v1/friend-requests/{requestId}", answer_request);
  // The hook captures app by reference, so app must outlive the hook list.
  app.hooks().presence_audience.push_back(
      [&app](const std::string& user_id) { return friend_ids(app, user_id); });
}

}  // namespace ostrel::api
