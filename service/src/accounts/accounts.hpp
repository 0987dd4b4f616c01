// Accounts: user records in the shape the client reads, e-mailed codes,
// password checks and rate-limit answers shared by the auth, account and
// people routes.
#pragma once

#include <optional>
#include <string>

#include "api/app.hpp"

namespace ostrel::api::accounts {

struct UserRow {
  std::string id;
  std::string handle;
  std::string display_name;
  std::optional<std::string> email;
  bool email_verified = false;
  std::string password_hash;
  std::optional<std::string> bio;
  std::optional<std::string> status_text;
  std::optional<std::string> avatar_asset_id;
  std::string account_role;
  std::optional<std::string> totp_secret;  // sealed
  std::int64_t totp_last_step = 0;
};

std::optional<UserRow> find_by_id(App& app, const std::string& id);
// By user name or e-mail address (both compared in lower case).
std::optional<UserRow> find_by_login(App& app, const std::string& login);
std::optional<UserRow> find_by_email(App& app, const std::string& email);

// The User record. `own` adds the fields only the user sees (e-mail, role).
json user_json(App& app, const UserRow& user, bool own);
// 404 "User not found" when absent.
json user_json(App& app, const std::string& user_id, bool own);

// A hash of no account's password: checking a password against it costs what
// checking a real one does, so an unknown account is not told by timing.
const std::string& decoy_password_hash(App& app);

// Rate limits: 429 when the key has used up its attempts in the window.
void limit(App& app, const std::string& key, int attempts, std::chrono::seconds window);

enum class Purpose { VerifyEmail, ChangeEmail, Device };

inline constexpr std::int64_t kCodeLifetimeMs = 15 * 60 * 1000;
inline constexpr int kCodeAttempts = 5;

struct IssuedCode {
  std::string id;
  std::string code;
};
// A new six-digit code; earlier unused codes of the same purpose for the user end.
IssuedCode issue_code(App& app, const std::string& user_id, Purpose purpose,
                      const std::string& email);
// Checks a code, counting a wrong one; throws the matching ApiError unless it
// is right (then it is used up). The code is found by its id, or else the
// newest unused one of the user, purpose and address.
void use_code(App& app, const std::optional<std::string>& code_id, const std::string& user_id,
              Purpose purpose, const std::string& email, const std::string& code);

// Sends the e-mail of a code.
void mail_code(App& app, const std::string& to, Purpose purpose, const std::string& code);

}  // namespace ostrel::api::accounts

namespace ostrel::api {

// Registration, sign-in and sessions; one's own account.
void add_auth_routes(App& app);
void add_account_routes(App& app);

}  // namespace ostrel::api
