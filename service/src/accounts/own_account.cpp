// One's own account: profile, sign-in sessions, two-factor protection, the
// e-mail address; and finding other people by user name.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "accounts/accounts.hpp"
#include "accounts/sessions.hpp"
#include "accounts/totp.hpp"
#include "api/app.hpp"
#include "api/rules.hpp"
#include "api/validation.hpp"

namespace ostrel::api {

namespace {

using namespace std::chrono_literals;
using accounts::Purpose;

// Fifteen minutes (900 seconds): the rate-limit window shared by re-authentication and the
// one-time-code checks below.
constexpr auto kWindow = std::chrono::seconds(15 * 60);
// Upper bound on how many accounts one search returns, bound into the LIMIT clause.
constexpr int kSearchResults = 20;

// Resolves the caller's account row. A token that is still valid for an account that no longer
// exists is answered with 401, the same as having no token at all.
accounts::UserRow current_user(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  auto user = accounts::find_by_id(app, auth.user_id);
  if (!user) throw ApiError{401, "Authentication required", "UNAUTHORIZED"};
  return *user;
}

Reply get_me(App& app, Call& call) {
  return Reply::ok(accounts::user_json(app, current_user(app, call), true));
}

// A JSON null binds SQL NULL, which clears the column; any other value must be a string, or the
// json get throws.
void bind_nullable(SQLite::Statement& statement, int index, const json& value) {
  if (value.is_null())
    statement.bind(index);
  else
    statement.bind(index, value.get<std::string>());
}

// Updates only the profile fields that are present in the body, one UPDATE per field inside a
// single write transaction, so a failure leaves none of them changed. The reply is built from the
// id after the commit, so it shows the stored values rather than the stale row.
Reply patch_me(App& app, Call& call) {
  auto user = current_user(app, call);
  json body = require_valid("updateProfileSchema", call.body());
  // A null avatar clears the picture and skips both the lower-casing and the ownership hook.
  if (body.contains("avatarAssetId") && body["avatarAssetId"].is_string()) {
    // Asset ids are stored in lower case, as every lookup compares them.
    std::string asset = body["avatarAssetId"];
    for (auto& c : asset) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    body["avatarAssetId"] = asset;
    // When no hook is installed, any asset id is accepted.
    const auto& allowed = app.hooks().own_picture_asset;
    if (allowed && !allowed(user.id, asset)) {
      throw ApiError{400, "This picture cannot be used", "INVALID_ASSET"};
    }
  }
  // Column names come from this fixed table, never from the request.
  static const std::pair<const char*, const char*> kColumns[] = {
      {"displayName", "display_name"},
      {"bio", "bio"},
      {"statusText", "status_text"},
      {"avatarAssetId", "avatar_asset_id"},
  };
  auto transaction = app.write_transaction();
  for (const auto& [field, column] : kColumns) {
    if (!body.contains(field)) continue;
    std::string sql = "UPDATE users SET ";
    sql.append(column).append(" = ? WHERE id = ?");
    SQLite::Statement update(app.db(), sql);
    bind_nullable(update, 1, body[field]);
    update.bind(2, user.id);
    update.exec();
  }
  transaction.commit();
  return Reply::ok(accounts::user_json(app, user.id, true));
}

// Lists only sessions that have not expired, most recently used first. The current flag marks the
// session whose token made this call.
Reply list_sessions(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  SQLite::Statement q(app.db(),
                      "SELECT id, user_agent, created_at, last_seen_at FROM sessions "
                      "WHERE user_id = ? AND expires_at > ? ORDER BY last_seen_at DESC");
  q.bind(1, auth.user_id);
  q.bind(2, app.clock().now_ms());
  json list = json::array();
  while (q.executeStep()) {
    std::string id = q.getColumn(0).getString();
    list.push_back({{"id", id},
                    {"userAgent", q.getColumn(1).getString()},
                    {"createdAt", iso8601(q.getColumn(2).getInt64())},
                    {"lastSeenAt", iso8601(q.getColumn(3).getInt64())},
                    {"current", id == auth.session_id}});
  }
  return Reply::ok(list);
}

// Ending a session requires that it belongs to the caller. A session id that is unknown and one
// owned by someone else both give 404, so the answer does not reveal which other session ids
// exist.
Reply end_one_session(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  std::string id = call.param("sessionId");
  SQLite::Statement q(app.db(), "SELECT 1 FROM sessions WHERE id = ? AND user_id = ?");
  q.bind(1, id);
  q.bind(2, auth.user_id);
  if (!q.executeStep()) throw ApiError{404, "Session not found", "NOT_FOUND"};
  // The lookup statement is reset before end_session runs its DELETE on the same connection.
  q.reset();
  end_session(app, id);
  return Reply::no_content();
}

// Whoever holds an access token must still prove to be the account's owner
// before taking it over for good: a code of the authenticator app when
// two-factor protection is on, or the password (checked off the event loop).
// `then` runs once that is done.
Reply with_reauthentication(App& app, const accounts::UserRow& user, const json& body,
                            std::function<Reply()> then) {
  // The limit is counted before any check, so failed and successful attempts alike use up the 10
  // tries per 15 minutes for this account.
  accounts::limit(app, "reauth:account:" + user.id, 10, kWindow);
  const ApiError refused{403, "Confirm with your password or an authenticator code",
                         "REAUTHENTICATION_REQUIRED"};
  // An authenticator code is tried only when two-factor protection is on. If the code is wrong or
  // absent, the password is still accepted as a fallback.
  if (user.totp_secret && body.contains("totpCode") &&
      totp::accept(app, user, *user.totp_secret, body["totpCode"])) {
    return then();
  }
  if (!body.contains("password")) throw refused;
  std::string stored = user.password_hash;
  std::string password = body["password"];
  // The hash and the password are captured by value, because the check completes after this call
  // has returned.
  return app.off_loop<bool>(
      [stored, password] { return crypto::verify_password(stored, password); },
      [then, refused](bool matches) {
        if (!matches) throw refused;
        return then();
      });
}

// Draws 20 random bytes and stores them sealed as the pending secret, replacing any earlier
// pending one. The client receives them in base32 (32 characters for 160 bits) along with an
// otpauth URL to put into an authenticator app.
Reply store_pending_secret(App& app, const accounts::UserRow& user) {
  crypto::Bytes secret = crypto::random_bytes(20);
  SQLite::Statement store(app.db(), "UPDATE users SET totp_pending_secret = ? WHERE id = ?");
  store.bind(1, crypto::seal(app.keys().seal, secret));
  store.bind(2, user.id);
  store.exec();
  std::string encoded = crypto::base32_encode(secret);
  return Reply::ok({{"secret", encoded}, {"otpauthUrl", totp::otpauth_url(user.handle, encoded)}});
}

Reply setup_two_factor(App& app, Call& call) {
  auto user = current_user(app, call);
  // With no enabled secret there is nothing to protect yet, so setup starts without
  // re-authentication.
  if (!user.totp_secret) return store_pending_secret(app, user);
  // Replacing an enabled secret.
  return with_reauthentication(app, user, require_valid("reauthenticationSchema", call.body()),
                               [&app, user] { return store_pending_secret(app, user); });
}

// Turns the pending secret into the active one once the user proves their app produces codes from
// it.
Reply confirm_two_factor(App& app, Call& call) {
  auto user = current_user(app, call);
  json body = require_valid("confirmTwoFactorSchema", call.body());
  accounts::limit(app, "code:account:" + user.id, 10, kWindow);
  SQLite::Statement q(app.db(), "SELECT totp_pending_secret FROM users WHERE id = ?");
  q.bind(1, user.id);
  if (!q.executeStep() || q.getColumn(0).isNull()) {
    throw ApiError{400, "Start the two-factor setup first", "TWO_FACTOR_NOT_STARTED"};
  }
  // This is the value as stored, the sealed form written by store_pending_secret, and it is passed
  // to totp::accept in that form.
  std::string pending = q.getColumn(0).getString();
  q.reset();
  if (!totp::accept(app, user, pending, body["code"])) {
    throw ApiError{400, "The authenticator code is incorrect", "INVALID_TWO_FACTOR_CODE"};
  }
  // Promoting the secret and clearing the pending column happen in one statement, so the two
  // columns never hold the same secret.
  SQLite::Statement enable(app.db(),
                           "UPDATE users SET totp_secret = totp_pending_secret, "
                           "totp_pending_secret = NULL WHERE id = ?");
  enable.bind(1, user.id);
  enable.exec();
  return Reply::ok({{"enabled", true}});
}

// An address held but not yet confirmed by another account may still be claimed; only a confirmed
// owner blocks it. Requesting again the address this account has already confirmed is refused. The
// 202 reply means the code was issued and the mail handed over for sending.
Reply send_email_code(App& app, const accounts::UserRow& user, const std::string& email) {
  if (auto owner = accounts::find_by_email(app, email)) {
    if (owner->id == user.id && user.email_verified) {
      throw ApiError{409, "This address is already confirmed", "EMAIL_ALREADY_CONFIRMED"};
    }
    if (owner->id != user.id && owner->email_verified) {
      throw ApiError{409, "This e-mail address is already in use", "EMAIL_TAKEN"};
    }
  }
  auto code = accounts::issue_code(app, user.id, Purpose::ChangeEmail, email);
  accounts::mail_code(app, email, Purpose::ChangeEmail, code.code);
  return Reply::ok({{"sent", true}}, 202);
}

Reply request_email(App& app, Call& call) {
  auto user = current_user(app, call);
  json body = require_valid("requestEmailSchema", call.body());
  std::string email = body["email"];
  // Three limits per hour: 30 per client address, 5 per account, and 5 per recipient address, so
  // no single mailbox can be flooded from many accounts.
  accounts::limit(app, "mail:address:" + call.context.remote_address, 30, 1h);
  accounts::limit(app, "mail:account:" + user.id, 5, 1h);
  accounts::limit(app, "mail:to:" + email, 5, 1h);
  // Adding a first address needs nothing more; replacing a confirmed one does.
  if (!user.email || !user.email_verified) return send_email_code(app, user, email);
  return with_reauthentication(app, user, body,
                               [&app, user, email] { return send_email_code(app, user, email); });
}

Reply confirm_email(App& app, Call& call) {
  auto user = current_user(app, call);
  json body = require_valid("confirmEmailSchema", call.body());
  std::string email = body["email"];
  accounts::limit(app, "code:account:" + user.id, 10, kWindow);
  // The code is consumed before the transaction begins. The ownership check is then repeated
  // inside the transaction, because another account may have confirmed the address after the code
  // was mailed.
  accounts::use_code(app, std::nullopt, user.id, Purpose::ChangeEmail, email, body["code"]);
  auto transaction = app.write_transaction();
  if (auto owner = accounts::find_by_email(app, email); owner && owner->id != user.id) {
    if (owner->email_verified) {
      throw ApiError{409, "This e-mail address is already in use", "EMAIL_TAKEN"};
    }
    // An address nobody confirmed goes to the account that did.
    SQLite::Statement release(app.db(), "UPDATE users SET email = NULL WHERE id = ?");
    release.bind(1, owner->id);
    release.exec();
  }
  SQLite::Statement update(app.db(), "UPDATE users SET email = ?, email_verified = 1 WHERE id = ?");
  update.bind(1, email);
  update.bind(2, user.id);
  update.exec();
  transaction.commit();
  // The previous address hears of the change, so a take-over does not go unseen.
  if (user.email && user.email_verified && *user.email != email) {
    app.mailbox().send(Mail{*user.email,
                            "Адрес почты в Ostrel изменён",
                            "Адрес почты вашей учётной записи Ostrel @" + user.handle +
                                " изменён. Если это сделали не вы, восстановите доступ и "
                                "смените пароль.",
                            {{"handle", user.handle}},
                            app.clock().now_ms()});
  }
  return Reply::ok(accounts::user_json(app, user.id, true));
}

// People by user name: the exact name first, then names starting with the text.
Reply search_users(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  auto q = call.query.find("q");
  // The query is trimmed, a leading @ is dropped, and the text is lower-cased; for example "@Ann"
  // becomes "ann".
  std::string text = q == call.query.end() ? "" : validation::js_trim(q->second);
  if (!text.empty() && text.front() == '@') text.erase(0, 1);
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Fewer than 2 code points or more than 64 bytes returns an empty list without querying.
  if (validation::code_points(text) < 2 || text.size() > 64) return Reply::ok(json::array());
  std::string pattern;
  // LIKE wildcards and the escape character are escaped, so "a_b" becomes the pattern "a\_b%" and
  // the underscore matches only itself.
  for (char c : text) {
    if (c == '%' || c == '_' || c == '\\') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern.push_back('%');
  SQLite::Statement find(app.db(),
                         "SELECT id FROM users WHERE handle LIKE ? ESCAPE '\\' AND id <> ? "
                         "ORDER BY handle <> ?, handle LIMIT ?");
  find.bind(1, pattern);
  find.bind(2, auth.user_id);
  find.bind(3, text);
  find.bind(4, kSearchResults);
  std::vector<std::string> ids;
  while (find.executeStep()) ids.push_back(find.getColumn(0).getString());
  find.reset();
  json list = json::array();
  // Ids are collected first and the statement reset before any per-user lookup. An id whose row
  // has vanished in the meantime is skipped.
  for (const auto& id : ids) {
    if (auto user = accounts::find_by_id(app, id))
      list.push_back(accounts::user_json(app, *user, false));
  }
  return Reply::ok(list);
}

}  // namespace

void add_account_routes(App& app) {
  app.route("GET", "/v1/me", get_me);
  app.route("PATCH", "/v1/me", patch_me);
  app.route("GET", "/v1/auth/sessions", list_sessions);
  app.route("DELETE", "/v1/auth/sessions/{sessionId}", end_one_session);
  // Each route binds a method and path template to a handler; a path segment in braces, such as
  // sessionId, is what end_one_session reads back through call.param.
  app.route("POST", "/v1/auth/2fa/setup", setup_two_factor);
  app.route("POST", "/v1/auth/2fa/confirm", confirm_two_factor);
  app.route("POST", "/v1/auth/email/request", request_email);
  app.route("POST", "/v1/auth/email/confirm", confirm_email);
  app.route("GET", "/v1/users/search", search_users);
}

}  // namespace ostrel::api
