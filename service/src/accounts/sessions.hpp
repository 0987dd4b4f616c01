// Sign-in sessions and their credentials. Access tokens and refresh tokens are
// opaque random strings; only their keyed hashes are stored. Every refresh
// rotates the refresh token; presenting a rotated one again ends the session,
// unless it comes within a few seconds of its rotation (a concurrent or
// repeated renewal), when it gets a new pair of the same session.
#pragma once

#include <optional>
#include <string>

#include "api/app.hpp"

namespace ostrel::api {

inline constexpr std::string_view kRefreshCookie = "ostrel_refresh";
inline constexpr std::string_view kDeviceCookie = "ostrel_device";
inline constexpr std::int64_t kSessionLifetimeMs = 30LL * 24 * 3600 * 1000;
// A confirmed browser is trusted for this long, then confirmed again.
inline constexpr std::int64_t kDeviceCookieSeconds = 90LL * 24 * 3600;
inline constexpr std::int64_t kDeviceTrustMs = kDeviceCookieSeconds * 1000;
inline constexpr std::int64_t kRefreshReuseGraceMs = 10'000;

struct IssuedTokens {
  std::string session_id;
  std::string access_token;
  std::string refresh_token;
  int expires_in;  // seconds
};

struct AccessCheck {
  AuthUser user;
  std::int64_t expires_at_ms;
};

IssuedTokens start_session(App& app, const std::string& user_id, const std::string& user_agent);
std::optional<AccessCheck> check_access_token(App& app, std::string_view token);

struct RefreshOutcome {
  std::optional<IssuedTokens> tokens;  // set on success
  std::string user_id;
  bool reuse_detected = false;
};
RefreshOutcome rotate_refresh_token(App& app, std::string_view refresh_token,
                                    const std::string& user_agent);
// The session a refresh token belongs to (current or rotated).
std::optional<std::string> session_of_refresh_token(App& app, std::string_view refresh_token);

// Ends the session and the gateway connections opened with its tokens.
void end_session(App& app, const std::string& session_id);
// Ends every session of the user; the caller disconnects the user's gateway
// connections once its transaction has committed.
void end_all_sessions(App& app, const std::string& user_id);

// Set-Cookie values. The cookies are cross-site (the desktop origin calls the
// API origin), hence SameSite=None; Secure.
std::string refresh_cookie(const std::string& token);
std::string expired_refresh_cookie();
std::string device_cookie(const std::string& token);

}  // namespace ostrel::api
