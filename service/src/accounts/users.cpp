/*
 * Reads user rows, renders them as API JSON and runs single-use emailed codes. issue_code retires
 * the user's open codes of the same purpose and stores only a keyed hash of a fresh six-digit
 * code. mail_code sends the plain code. use_code finds the code by its id, or else the newest open
 * code for the user, purpose and email. It then checks whether the code was used, has expired or
 * has run out of attempts, and compares hashes. A wrong code raises the attempt count; a right one
 * marks the code spent. Logins and emails are lowercased before lookup.
 */
#include <SQLiteCpp/Statement.h>

#include "accounts/accounts.hpp"
#include "core/text.hpp"

namespace ostrel::api::accounts {

namespace {

// The order here fixes the column indexes 0 to 11 that read_user reads, so both must change
// together.
constexpr const char* kUserColumns =
    "id, handle, display_name, email, email_verified, password_hash, bio, status_text, "
    "avatar_asset_id, account_role, totp_secret, totp_last_step";

std::optional<std::string> optional_text(const SQLite::Column& column) {
  if (column.isNull()) return std::nullopt;
  return column.getString();
}

// Expects a statement stepped onto a row selected with kUserColumns. A NULL optional column
// becomes nullopt, and email_verified is true for any nonzero value.
UserRow read_user(SQLite::Statement& q) {
  UserRow u;
  u.id = q.getColumn(0).getString();
  u.handle = q.getColumn(1).getString();
  u.display_name = q.getColumn(2).getString();
  u.email = optional_text(q.getColumn(3));
  u.email_verified = q.getColumn(4).getInt() != 0;
  u.password_hash = q.getColumn(5).getString();
  u.bio = optional_text(q.getColumn(6));
  u.status_text = optional_text(q.getColumn(7));
  u.avatar_asset_id = optional_text(q.getColumn(8));
  u.account_role = q.getColumn(9).getString();
  u.totp_secret = optional_text(q.getColumn(10));
  u.totp_last_step = q.getColumn(11).getInt64();
  return u;
}

// The condition text goes into the SQL unchanged, and its single placeholder takes `value`. Only
// the first matching row is read.
std::optional<UserRow> find_where(App& app, const std::string& where, const std::string& value) {
  std::string sql = "SELECT ";
  sql.append(kUserColumns).append(" FROM users WHERE ").append(where);
  SQLite::Statement q(app.db(), sql);
  q.bind(1, value);
  if (!q.executeStep()) return std::nullopt;
  return read_user(q);
}

json text_or_null(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

// The same name is written by issue_code and matched by use_code, so a code issued for one purpose
// is never found for another.
const char* purpose_name(Purpose purpose) {
  switch (purpose) {
    case Purpose::VerifyEmail:
      return "VERIFY_EMAIL";
    case Purpose::ChangeEmail:
      return "CHANGE_EMAIL";
    case Purpose::Device:
      return "DEVICE";
  }
  return "";
}

// The row id is part of the hashed text ("code:<id>:<code>"), so the same six digits stored under
// two ids give different hashes.
std::string code_hash(App& app, const std::string& code_id, const std::string& code) {
  return crypto::keyed_hash(app.keys().tokens, "code:" + code_id + ":" + code);
}

}  // namespace

std::optional<UserRow> find_by_id(App& app, const std::string& id) {
  return find_where(app, "id = ?", id);
}

// Tries the lowercased login as a handle first and then as an email, so a handle match wins over
// an email match.
std::optional<UserRow> find_by_login(App& app, const std::string& login) {
  std::string key = lower(login);
  if (auto user = find_where(app, "handle = ?", key)) return user;
  return find_where(app, "email = ?", key);
}

std::optional<UserRow> find_by_email(App& app, const std::string& email) {
  return find_where(app, "email = ?", lower(email));
}

// Everyone gets the public fields. `own` adds role, email and verification. avatarUrl stays null
// unless there is an avatar id, a hook is registered and that hook returns a URL.
json user_json(App& app, const UserRow& user, bool own) {
  json record = {
      {"id", user.id},
      {"handle", user.handle},
      {"displayName", user.display_name},
      {"bio", text_or_null(user.bio)},
      {"avatarAssetId", text_or_null(user.avatar_asset_id)},
      {"avatarUrl", nullptr},
      {"statusText", text_or_null(user.status_text)},
      {"presence", app.realtime().is_online(user.id) ? "ONLINE" : "OFFLINE"},
  };
  if (user.avatar_asset_id && app.hooks().asset_display_url) {
    if (auto url = app.hooks().asset_display_url(*user.avatar_asset_id)) record["avatarUrl"] = *url;
  }
  if (own) {
    record["accountRole"] = user.account_role;
    record["email"] = text_or_null(user.email);
    record["emailVerified"] = user.email_verified;
  }
  return record;
}

// Throws a 404 ApiError when no user has this id.
json user_json(App& app, const std::string& user_id, bool own) {
  auto user = find_by_id(app, user_id);
  if (!user) throw ApiError{404, "User not found", "NOT_FOUND"};
  return user_json(app, *user, own);
}

// The function-local static is built once, on the first call, with that call's password cost.
// Every later call, from any App, gets the same hash of a random token.
const std::string& decoy_password_hash(App& app) {
  static const std::string decoy = [&app] {
    auto hashed = crypto::hash_password(crypto::random_token(), app.password_cost());
    return hashed ? *hashed : std::string();
  }();
  return decoy;
}

// Counts one hit on `key` and throws 429 once the limiter refuses it within `window`.
void limit(App& app, const std::string& key, int attempts, std::chrono::seconds window) {
  if (!app.limits().hit(key, attempts, window)) {
    throw ApiError{429, "Too many attempts. Try again later.", "RATE_LIMITED"};
  }
}

// Earlier open codes are retired first, by setting used_at to now, so only the new code stays
// open. Using an older code id then fails as CODE_USED. The plain code is only returned, never
// stored.
IssuedCode issue_code(App& app, const std::string& user_id, Purpose purpose,
                      const std::string& email) {
  std::int64_t now = app.clock().now_ms();
  SQLite::Statement retire(app.db(),
                           "UPDATE email_codes SET used_at = ? "
                           "WHERE user_id = ? AND purpose = ? AND used_at IS NULL");
  retire.bind(1, now);
  retire.bind(2, user_id);
  retire.bind(3, purpose_name(purpose));
  retire.exec();
  IssuedCode issued{crypto::random_uuid(), crypto::random_digits(6)};
  SQLite::Statement insert(app.db(),
                           "INSERT INTO email_codes (id, user_id, purpose, email, code_hash, "
                           "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, issued.id);
  insert.bind(2, user_id);
  insert.bind(3, purpose_name(purpose));
  insert.bind(4, email);
  insert.bind(5, code_hash(app, issued.id, issued.code));
  insert.bind(6, now);
  // Expiry is fixed at issue time: the creation time plus kCodeLifetimeMs.
  insert.bind(7, now + kCodeLifetimeMs);
  insert.exec();
  return issued;
}

// An empty user_id skips the owner check below. An unknown id, a wrong owner and a wrong code all
// give the same INVALID_CODE error.
void use_code(App& app, const std::optional<std::string>& code_id, const std::string& user_id,
              Purpose purpose, const std::string& email, const std::string& code) {
  const ApiError wrong{400, "The code is incorrect", "INVALID_CODE"};
  std::optional<SQLite::Statement> q;
  if (code_id) {
    q.emplace(app.db(),
              "SELECT id, user_id, attempts, expires_at, used_at, code_hash FROM email_codes "
              "WHERE id = ? AND purpose = ?");
    q->bind(1, *code_id);
    q->bind(2, purpose_name(purpose));
  } else {
    q.emplace(app.db(),
              "SELECT id, user_id, attempts, expires_at, used_at, code_hash FROM email_codes "
              "WHERE user_id = ? AND purpose = ? AND email = ? AND used_at IS NULL "
              "ORDER BY created_at DESC LIMIT 1");
    q->bind(1, user_id);
    q->bind(2, purpose_name(purpose));
    q->bind(3, email);
  }
  if (!q->executeStep()) throw wrong;
  std::string id = q->getColumn(0).getString();
  if (!user_id.empty() && q->getColumn(1).getString() != user_id) throw wrong;
  int attempts = q->getColumn(2).getInt();
  std::int64_t expires_at = q->getColumn(3).getInt64();
  bool used = !q->getColumn(4).isNull();
  std::string stored = q->getColumn(5).getString();
  // Destroys the read statement before the updates below, which run on the same connection.
  q.reset();
  // The checks run in a fixed order: used, then expired, then out of attempts, and only then the
  // hash comparison, so a spent or expired code never costs an attempt.
  if (used) throw ApiError{400, "The code has already been used; request a new one", "CODE_USED"};
  if (expires_at <= app.clock().now_ms()) {
    throw ApiError{400, "The code has expired; request a new one", "CODE_EXPIRED"};
  }
  if (attempts >= kCodeAttempts) {
    throw ApiError{429, "Too many wrong codes; request a new one", "TOO_MANY_ATTEMPTS"};
  }
  if (!crypto::equal_constant_time(stored, code_hash(app, id, code))) {
    SQLite::Statement count(app.db(),
                            "UPDATE email_codes SET attempts = attempts + 1 WHERE id = ?");
    count.bind(1, id);
    count.exec();
    // The failing guess that reaches the limit already answers 429. If kCodeAttempts were 5 with 4
    // stored, this guess stores 5 and throws TOO_MANY_ATTEMPTS rather than INVALID_CODE.
    if (attempts + 1 >= kCodeAttempts) {
      throw ApiError{429, "Too many wrong codes; request a new one", "TOO_MANY_ATTEMPTS"};
    }
    throw wrong;
  }
  // Marking used_at makes the code single-use, and the open-code lookup no longer finds it.
  SQLite::Statement spend(app.db(), "UPDATE email_codes SET used_at = ? WHERE id = ?");
  spend.bind(1, app.clock().now_ms());
  spend.bind(2, id);
  spend.exec();
}

// Picks the subject and text by purpose. The mail also carries the code and the purpose name as
// separate fields, along with the send time.
void mail_code(App& app, const std::string& to, Purpose purpose, const std::string& code) {
  // Appended piece by piece: GCC 12 misreports bounds on literal + string chains.
  std::string subject, text;
  switch (purpose) {
    case Purpose::VerifyEmail:
      subject = "Подтвердите email в Ostrel";
      text = "Ваш код подтверждения: ";
      text.append(code).append(". Он действует 15 минут и используется один раз.");
      break;
    case Purpose::ChangeEmail:
      subject = "Подтвердите новый email в Ostrel";
      text = "Код для привязки адреса: ";
      text.append(code).append(". Он действует 15 минут и используется один раз.");
      break;
    case Purpose::Device:
      subject = "Вход с нового устройства в Ostrel";
      text = "Код подтверждения устройства: ";
      text.append(code).append(". Он действует 15 минут. Если это были не вы, смените пароль.");
      break;
  }
  app.mailbox().send(Mail{to,
                          subject,
                          text,
                          {{"code", code}, {"purpose", purpose_name(purpose)}},
                          app.clock().now_ms()});
}

}  // namespace ostrel::api::accounts
