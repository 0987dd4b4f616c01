// Two-factor codes of authenticator apps (RFC 6238: HMAC-SHA1, 30-second
// steps, six digits), accepted one step early or late, each step only once.
#pragma once

#include <optional>
#include <string>

#include "accounts/accounts.hpp"

namespace ostrel::api::totp {

inline constexpr int kStepSeconds = 30;

// The step within ±1 of `unix_seconds` whose code is `code`, if any.
std::optional<std::int64_t> matching_step(const crypto::Bytes& secret, std::int64_t unix_seconds,
                                          const std::string& code);

// Checks the code against the user's sealed secret and, when right and not
// used before, records its step so that it cannot be replayed.
bool accept(App& app, const accounts::UserRow& user, const std::string& sealed_secret,
            const std::string& code);

std::string otpauth_url(const std::string& handle, const std::string& base32_secret);

}  // namespace ostrel::api::totp
