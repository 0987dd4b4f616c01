// /v1/auth: registration, e-mail verification, sign-in with app code and
// device challenge, refresh, sign-out and password reset.
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>

#include "accounts/accounts.hpp"
#include "accounts/sessions.hpp"
#include "accounts/totp.hpp"
#include "api/app.hpp"
#include "api/rules.hpp"
#include "core/log.hpp"

namespace ostrel::api {

namespace {

using namespace std::chrono_literals;
using accounts::Purpose;

constexpr auto kWindow = std::chrono::seconds(15 * 60);
constexpr int kLoginPerAccount = 10;
constexpr int kLoginPerAddress = 100;
constexpr int kCodesPerAccount = 10;
constexpr int kCodesPerAddress = 100;
constexpr int kMailsPerAddress = 5;  // e-mails sent to one address per hour
constexpr int kMailsPerClient = 30;  // e-mails requested from one client address per hour
constexpr std::int64_t kResetLifetimeMs = 60 * 60 * 1000;

std::string address_key(const char* what, const std::string& remote_address) {
  return std::string(what) + ":address:" + remote_address;
}
std::string address_key(const char* what, Call& call) {
  return address_key(what, call.context.remote_address);
}

void limit_mail(App& app, const std::string& remote_address, const std::string& email) {
  accounts::limit(app, address_key("mail", remote_address), kMailsPerClient, 1h);
  accounts::limit(app, "mail:to:" + email, kMailsPerAddress, 1h);
}
void limit_mail(App& app, Call& call, const std::string& email) {
  limit_mail(app, call.context.remote_address, email);
}

// What a sign-in needs of its request once the password has been checked
// elsewhere, when the request itself is gone.
struct Browser {
  std::string user_agent;
  std::optional<std::string> device_token;
  std::string remote_address;
  static Browser of(Call& call) {
    return {call.user_agent(), call.cookie(kDeviceCookie), call.context.remote_address};
  }
};

// The answer of a completed sign-in: TokenPair plus the refresh cookie.
Reply signed_in(App& app, const std::string& user_agent, const accounts::UserRow& user,
                std::vector<std::string> cookies = {}) {
  IssuedTokens tokens = start_session(app, user.id, user_agent);
  cookies.push_back(refresh_cookie(tokens.refresh_token));
  log::info("signed in", {{"userId", user.id}, {"sessionId", tokens.session_id}});
  return Reply{200,
               json{{"accessToken", tokens.access_token},
                    {"expiresIn", tokens.expires_in},
                    {"user", accounts::user_json(app, user, true)}},
               std::move(cookies),
               {},
               {}};
}

// Requests that read or set the session cookies come only from pages of the
// allowed origins, with a JSON body. A cross-site form or a no-CORS fetch is
// sent with the victim's cookies; forms cannot send JSON, and browsers name
// the page's origin on every such request, so both are refused here.
// Programs other than browsers send no Origin and hold no victim's cookies.
void require_same_site_json(App& app, Call& call) {
  std::string_view origin = call.header("origin");
  if (!origin.empty()) {
    const auto allowed = app.config().allowed_origins();
    if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) {
      throw ApiError{403, "Requests from this origin are not allowed", "ORIGIN_NOT_ALLOWED"};
    }
  } else if (std::string_view site = call.header("sec-fetch-site");
             !site.empty() && site != "same-origin" && site != "none") {
    throw ApiError{403, "Requests from this origin are not allowed", "ORIGIN_NOT_ALLOWED"};
  }
  std::string_view type = call.header("content-type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string media(type);
  for (auto& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool empty_body = call.request.body().empty();
  if (media != "application/json" && !(media.empty() && empty_body)) {
    throw ApiError{415, "Send the request as application/json", "UNSUPPORTED_MEDIA_TYPE"};
  }
}

std::int64_t trust_cutoff(App& app) { return app.clock().now_ms() - kDeviceTrustMs; }

bool device_trusted(App& app, const std::optional<std::string>& token, const std::string& user_id) {
  if (!token || token->empty() || token->size() > 256) return false;
  SQLite::Statement q(app.db(),
                      "SELECT 1 FROM trusted_devices WHERE token_hash = ? AND user_id = ? "
                      "AND created_at > ?");
  q.bind(1, crypto::keyed_hash(app.keys().tokens, *token));
  q.bind(2, user_id);
  q.bind(3, trust_cutoff(app));
  return q.executeStep();
}

// Every confirmation gives the browser a new device token: one it brought may
// have been planted by somebody who knows it. The accounts the old token
// still vouches for move to the new one.
std::string renew_device_token(App& app, Call& call) {
  std::string token = crypto::random_token();
  std::string hash = crypto::keyed_hash(app.keys().tokens, token);
  if (auto old = call.cookie(kDeviceCookie); old && !old->empty() && old->size() <= 256) {
    SQLite::Statement move(app.db(),
                           "UPDATE trusted_devices SET token_hash = ? "
                           "WHERE token_hash = ? AND created_at > ?");
    move.bind(1, hash);
    move.bind(2, crypto::keyed_hash(app.keys().tokens, *old));
    move.bind(3, trust_cutoff(app));
    move.exec();
  }
  SQLite::Statement sweep(app.db(), "DELETE FROM trusted_devices WHERE created_at <= ?");
  sweep.bind(1, trust_cutoff(app));
  sweep.exec();
  return token;
}

Reply finish_registration(App& app, const json& body, const std::string& handle,
                          const std::optional<std::string>& email, const std::string& hashed,
                          const std::function<void()>& handle_taken);

Reply do_register(App& app, Call& call) {
  json body = require_valid("registerSchema", call.body());
  accounts::limit(app, address_key("register", call), kMailsPerClient, 1h);
  std::string handle = body["handle"];
  std::optional<std::string> email;
  if (body.contains("email")) email = body["email"].get<std::string>();

  auto handle_taken = [&app, handle] {
    SQLite::Statement taken(app.db(), "SELECT 1 FROM users WHERE handle = ?");
    taken.bind(1, handle);
    if (taken.executeStep()) throw ApiError{409, "This user name is taken", "HANDLE_TAKEN"};
  };
  handle_taken();
  // Hashed in every case, so that a taken address answers no sooner than a new one.
  auto cost = app.password_cost();
  std::string password = body["password"];
  return app.off_loop<std::optional<std::string>>(
      [password, cost]() -> std::optional<std::string> {
        auto hashed = crypto::hash_password(password, cost);
        if (!hashed) return std::nullopt;
        return *hashed;
      },
      [&app, body, handle, email, handle_taken](std::optional<std::string> hashed) {
        if (!hashed) throw ApiError{500, "Could not store the password", "INTERNAL"};
        return finish_registration(app, body, handle, email, *hashed, handle_taken);
      });
}

Reply finish_registration(App& app, const json& body, const std::string& handle,
                          const std::optional<std::string>& email, const std::string& hashed,
                          const std::function<void()>& handle_taken) {
  auto transaction = app.write_transaction();
  handle_taken();  // again: another registration may have taken it meanwhile
  if (email && accounts::find_by_email(app, *email)) {
    // The answer is the one a new address gets, so that nobody learns which
    // addresses have accounts; the address's owner is told instead.
    if (app.limits().hit("mail:to:" + *email, kMailsPerAddress, 1h)) {
      app.mailbox().send(Mail{*email, "Регистрация в Ostrel",
                              "Кто-то пытался зарегистрироваться в Ostrel с этим адресом. У вас "
                              "уже есть учётная запись: войдите или восстановите пароль. Если "
                              "это были не вы, ничего делать не нужно.",
                              json::object(), app.clock().now_ms()});
    }
    return Reply::ok({{"verificationRequired", true}}, 201);
  }
  std::string id = crypto::random_uuid();
  SQLite::Statement insert(app.db(),
                           "INSERT INTO users (id, handle, display_name, email, password_hash, "
                           "created_at) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, handle);
  insert.bind(3, body["displayName"].get<std::string>());
  if (email)
    insert.bind(4, *email);
  else
    insert.bind(4);
  insert.bind(5, hashed);
  insert.bind(6, app.clock().now_ms());
  insert.exec();
  std::optional<accounts::IssuedCode> code;
  if (email) code = accounts::issue_code(app, id, Purpose::VerifyEmail, *email);
  transaction.commit();
  if (code) {
    app.limits().hit("mail:to:" + *email, kMailsPerAddress, 1h);
    accounts::mail_code(app, *email, Purpose::VerifyEmail, code->code);
  }
  log::info("registered", {{"userId", id}});
  return Reply::ok({{"verificationRequired", email.has_value()}}, 201);
}

Reply do_verify_email(App& app, Call& call) {
  json body = require_valid("verifyEmailSchema", call.body());
  std::string email = body["email"];
  accounts::limit(app, address_key("code", call), kCodesPerAddress, kWindow);
  accounts::limit(app, "code:email:" + email, kCodesPerAccount, kWindow);
  auto user = accounts::find_by_email(app, email);
  if (!user) throw ApiError{400, "The code is incorrect", "INVALID_CODE"};
  if (user->email_verified) return Reply::ok({{"verified", true}});
  accounts::use_code(app, std::nullopt, user->id, Purpose::VerifyEmail, email, body["code"]);
  SQLite::Statement verify(app.db(), "UPDATE users SET email_verified = 1 WHERE id = ?");
  verify.bind(1, user->id);
  verify.exec();
  return Reply::ok({{"verified", true}});
}

// Same answer whether or not the address belongs to an account waiting for verification.
Reply do_resend_verification(App& app, Call& call) {
  json body = require_valid("emailOnlySchema", call.body());
  std::string email = body["email"];
  limit_mail(app, call, email);
  auto user = accounts::find_by_email(app, email);
  if (user && !user->email_verified) {
    auto code = accounts::issue_code(app, user->id, Purpose::VerifyEmail, email);
    accounts::mail_code(app, email, Purpose::VerifyEmail, code.code);
  }
  return Reply::ok({{"sent", true}}, 202);
}

Reply finish_login(App& app, const json& body, const accounts::UserRow& found,
                   const Browser& browser);

Reply do_login(App& app, Call& call) {
  require_same_site_json(app, call);
  json body = require_valid("loginSchema", call.body());
  std::string login = body["login"];
  accounts::limit(app, address_key("login", call), kLoginPerAddress, kWindow);
  auto user = accounts::find_by_login(app, login);
  // Counted by account, so the user name and the address share one counter.
  std::string account_key = "login:account:";
  if (user) {
    account_key += user->id;
  } else {
    for (char c : login)
      account_key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  accounts::limit(app, account_key, kLoginPerAccount, kWindow);
  // An unknown account costs a check too, so that timing tells nothing.
  std::string stored = user ? user->password_hash : accounts::decoy_password_hash(app);
  std::string password = body["password"];
  std::optional<std::string> user_id;
  if (user) user_id = user->id;
  return app.off_loop<bool>(
      [stored, password] { return crypto::verify_password(stored, password); },
      [&app, body, user_id, browser = Browser::of(call)](bool matches) {
        const ApiError wrong{401, "Invalid login or password", "INVALID_CREDENTIALS"};
        if (!matches || !user_id) throw wrong;
        auto user = accounts::find_by_id(app, *user_id);
        if (!user) throw wrong;
        return finish_login(app, body, *user, browser);
      });
}

// The sign-in of an account whose password was right: the app code, then the
// device challenge or the session.
Reply finish_login(App& app, const json& body, const accounts::UserRow& found,
                   const Browser& browser) {
  const accounts::UserRow* user = &found;
  if (user->totp_secret) {
    if (!body.contains("totpCode")) {
      throw ApiError{401, "Enter the code from your authenticator app", "TWO_FACTOR_REQUIRED"};
    }
    if (!totp::accept(app, *user, *user->totp_secret, body["totpCode"])) {
      throw ApiError{401, "The authenticator code is incorrect", "INVALID_TWO_FACTOR_CODE"};
    }
  }
  // The counters are not reset by a correct password: whoever knows it may
  // still not try codes or send mails without bound.
  if (user->email && user->email_verified && !device_trusted(app, browser.device_token, user->id)) {
    limit_mail(app, browser.remote_address, *user->email);
    auto code = accounts::issue_code(app, user->id, Purpose::Device, *user->email);
    accounts::mail_code(app, *user->email, Purpose::Device, code.code);
    return Reply::ok({{"challengeId", code.id}});
  }
  return signed_in(app, browser.user_agent, *user);
}

Reply do_confirm_device(App& app, Call& call) {
  require_same_site_json(app, call);
  json body = require_valid("deviceChallengeSchema", call.body());
  std::string challenge = body["challengeId"];
  for (auto& c : challenge) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  accounts::limit(app, address_key("code", call), kCodesPerAddress, kWindow);
  accounts::use_code(app, challenge, "", Purpose::Device, "", body["code"]);

  SQLite::Statement owner(app.db(), "SELECT user_id FROM email_codes WHERE id = ?");
  owner.bind(1, challenge);
  if (!owner.executeStep()) throw ApiError{400, "The code is incorrect", "INVALID_CODE"};
  auto user = accounts::find_by_id(app, owner.getColumn(0).getString());
  owner.reset();
  if (!user) throw ApiError{400, "The code is incorrect", "INVALID_CODE"};

  // Remember this browser for the account, under a token of the service's choosing.
  std::string token = renew_device_token(app, call);
  std::vector<std::string> cookies{device_cookie(token)};
  SQLite::Statement trust(
      app.db(),
      "INSERT OR REPLACE INTO trusted_devices (token_hash, user_id, created_at) "
      "VALUES (?, ?, ?)");
  trust.bind(1, crypto::keyed_hash(app.keys().tokens, token));
  trust.bind(2, user->id);
  trust.bind(3, app.clock().now_ms());
  trust.exec();
  return signed_in(app, call.user_agent(), *user, std::move(cookies));
}

Reply do_refresh(App& app, Call& call) {
  require_same_site_json(app, call);
  auto token = call.cookie(kRefreshCookie);
  RefreshOutcome outcome;
  if (token) outcome = rotate_refresh_token(app, *token, call.user_agent());
  if (!outcome.tokens) {
    if (outcome.reuse_detected) {
      log::warn("refresh token reused", {{"userId", outcome.user_id}});
    }
    return Reply{401,
                 json{{"message", "The session has ended; sign in again"},
                      {"code", "INVALID_REFRESH_TOKEN"}},
                 {expired_refresh_cookie()},
                 {},
                 {}};
  }
  auto user = accounts::find_by_id(app, outcome.user_id);
  if (!user) throw ApiError{401, "The session has ended; sign in again", "INVALID_REFRESH_TOKEN"};
  return Reply{200,
               json{{"accessToken", outcome.tokens->access_token},
                    {"expiresIn", outcome.tokens->expires_in},
                    {"user", accounts::user_json(app, *user, true)}},
               {refresh_cookie(outcome.tokens->refresh_token)},
               {},
               {}};
}

// Ends the session of the refresh cookie and of the access token, whichever came.
Reply do_logout(App& app, Call& call) {
  require_same_site_json(app, call);
  if (auto token = call.cookie(kRefreshCookie)) {
    if (auto session = session_of_refresh_token(app, *token)) end_session(app, *session);
  }
  try {
    AuthUser user = app.require_user(call);
    end_session(app, user.session_id);
  } catch (const ApiError&) {
    // No valid access token: the cookie alone decided.
  }
  return Reply{204, std::nullopt, {expired_refresh_cookie()}, {}, {}};
}

// Same answer whether or not an account has the address.
Reply do_forgot_password(App& app, Call& call) {
  json body = require_valid("emailOnlySchema", call.body());
  std::string email = body["email"];
  limit_mail(app, call, email);
  auto user = accounts::find_by_email(app, email);
  // Only a confirmed address may take over an account.
  if (user && user->email_verified) {
    std::string token = crypto::random_token();
    std::int64_t now = app.clock().now_ms();
    SQLite::Statement insert(app.db(),
                             "INSERT INTO password_resets (token_hash, user_id, created_at, "
                             "expires_at) VALUES (?, ?, ?, ?)");
    insert.bind(1, crypto::keyed_hash(app.keys().tokens, token));
    insert.bind(2, user->id);
    insert.bind(3, now);
    insert.bind(4, now + kResetLifetimeMs);
    insert.exec();
    std::string link = app.config().web_origin();
    link.append("/reset-password/?token=").append(token);
    std::string text = "Чтобы задать новый пароль, откройте ссылку (действует 1 час): ";
    text.append(link);
    app.mailbox().send(
        Mail{email, "Сброс пароля Ostrel", text, {{"token", token}, {"url", link}}, now});
  }
  return Reply::ok({{"sent", true}}, 202);
}

// The user whose reset link this is, while it can still be used.
std::optional<std::string> reset_link_user(App& app, const std::string& token_hash) {
  SQLite::Statement find(app.db(),
                         "SELECT user_id FROM password_resets "
                         "WHERE token_hash = ? AND expires_at > ? AND used_at IS NULL");
  find.bind(1, token_hash);
  find.bind(2, app.clock().now_ms());
  if (!find.executeStep()) return std::nullopt;
  return find.getColumn(0).getString();
}

Reply do_reset_password(App& app, Call& call) {
  json body = require_valid("passwordResetSchema", call.body());
  accounts::limit(app, address_key("reset", call), kCodesPerAddress, kWindow);
  std::string token_hash = crypto::keyed_hash(app.keys().tokens, body["token"].get<std::string>());
  const ApiError invalid{400, "The reset link is invalid or has expired", "INVALID_RESET_TOKEN"};
  if (!reset_link_user(app, token_hash)) throw invalid;
  auto cost = app.password_cost();
  std::string password = body["password"];
  return app.off_loop<std::optional<std::string>>(
      [password, cost]() -> std::optional<std::string> {
        auto hashed = crypto::hash_password(password, cost);
        if (!hashed) return std::nullopt;
        return *hashed;
      },
      [&app, token_hash, invalid](std::optional<std::string> hashed) {
        if (!hashed) throw ApiError{500, "Could not store the password", "INTERNAL"};
        auto transaction = app.write_transaction();
        // Again: the link may have been used meanwhile.
        auto user_id = reset_link_user(app, token_hash);
        if (!user_id) throw invalid;
        SQLite::Statement update(app.db(), "UPDATE users SET password_hash = ? WHERE id = ?");
        update.bind(1, *hashed);
        update.bind(2, *user_id);
        update.exec();
        // Every reset link of the account ends with this one.
        SQLite::Statement spend(app.db(),
                                "UPDATE password_resets SET used_at = ? "
                                "WHERE user_id = ? AND used_at IS NULL");
        spend.bind(1, app.clock().now_ms());
        spend.bind(2, *user_id);
        spend.exec();
        end_all_sessions(app, *user_id);
        transaction.commit();
        app.realtime().disconnect_user(*user_id);
        log::info("password reset", {{"userId", *user_id}});
        return Reply::ok({{"reset", true}});
      });
}

}  // namespace

void add_auth_routes(App& app) {
  app.hooks().access_token_user = [&app](std::string_view token) -> std::optional<AuthUser> {
    if (auto check = check_access_token(app, token)) return check->user;
    return std::nullopt;
  };
  app.route("POST", "/v1/auth/register", do_register);
  app.route("POST", "/v1/auth/verify-email", do_verify_email);
  app.route("POST", "/v1/auth/verify-email/resend", do_resend_verification);
  app.route("POST", "/v1/auth/login", do_login);
  app.route("POST", "/v1/auth/login/device", do_confirm_device);
  app.route("POST", "/v1/auth/refresh", do_refresh);
  app.route("POST", "/v1/auth/logout", do_logout);
  app.route("POST", "/v1/auth/password/forgot", do_forgot_password);
  app.route("POST", "/v1/auth/password/reset", do_reset_password);
}

}  // namespace ostrel::api
