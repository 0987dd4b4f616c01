/*
 * Checks authenticator codes against the current 30-second step and its two neighbours, and stores
 * the last accepted step per user so that no step is accepted twice.
 */
#include "accounts/totp.hpp"

#include <SQLiteCpp/Statement.h>

namespace ostrel::api::totp {

std::optional<std::int64_t> matching_step(const crypto::Bytes& secret, std::int64_t unix_seconds,
                                          const std::string& code) {
  // Integer division gives the step: at 95 seconds the step is 3, so steps 2, 3 and 4 are tried in
  // that order and the earliest match is returned.
  std::int64_t now_step = unix_seconds / kStepSeconds;
  for (std::int64_t step : {now_step - 1, now_step, now_step + 1}) {
    if (crypto::equal_constant_time(crypto::hotp(secret, static_cast<std::uint64_t>(step)), code)) {
      return step;
    }
  }
  return std::nullopt;
}

bool accept(App& app, const accounts::UserRow& user, const std::string& sealed_secret,
            const std::string& code) {
  auto secret = crypto::unseal(app.keys().seal, sealed_secret);
  if (!secret) return false;
  auto step = matching_step(*secret, app.clock().now_ms() / 1000, code);
  // The step must be strictly newer than the stored one. After step 3 is accepted, a code for step
  // 3 or step 2 is refused even while it is still inside the window.
  if (!step || *step <= user.totp_last_step) return false;
  SQLite::Statement record(app.db(), "UPDATE users SET totp_last_step = ? WHERE id = ?");
  record.bind(1, *step);
  record.bind(2, user.id);
  record.exec();
  return true;
}

std::string otpauth_url(const std::string& handle, const std::string& base32_secret) {
  std::string url = "otpauth://totp/Ostrel:";
  url.append(handle).append("?secret=").append(base32_secret);
  url.append("&issuer=Ostrel&algorithm=SHA1&digits=6&period=30");
  return url;
}

}  // namespace ostrel::api::totp
