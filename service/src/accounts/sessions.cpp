/*
 * Manages sign-in sessions and their credentials in three tables: a session row, short-lived
 * access-token rows, and refresh-token rows, each token kept only as a keyed hash. start_session
 * and rotate_refresh_token each run inside a write transaction and call the two token helpers, so
 * a session and its token pair are written together or not at all. check_access_token and
 * session_of_refresh_token only read. The ending functions delete session rows. The cookie helpers
 * format Set-Cookie values for the refresh and device tokens.
 */
#include "accounts/sessions.hpp"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

namespace ostrel::api {

namespace {

// Returns the plain token and reports its lifetime through expires_in. Expiry is in milliseconds,
// for example a 900-second TTL gives now + 900000.
std::string issue_access_token(App& app, const std::string& session_id, const std::string& user_id,
                               int& expires_in) {
  std::string token = crypto::random_token();
  expires_in = app.config().access_ttl_seconds;
  std::int64_t now = app.clock().now_ms();
  // Before adding a new token, this session's expired access tokens are removed, so its row count
  // does not grow with every renewal.
  SQLite::Statement sweep(app.db(),
                          "DELETE FROM access_tokens WHERE session_id = ? AND expires_at < ?");
  sweep.bind(1, session_id);
  sweep.bind(2, now);
  sweep.exec();
  SQLite::Statement insert(
      app.db(),
      "INSERT INTO access_tokens (token_hash, session_id, user_id, expires_at) "
      "VALUES (?, ?, ?, ?)");
  insert.bind(1, crypto::keyed_hash(app.keys().tokens, token));
  insert.bind(2, session_id);
  insert.bind(3, user_id);
  insert.bind(4, now + static_cast<std::int64_t>(expires_in) * 1000);
  insert.exec();
  return token;
}

// A new refresh token has a NULL rotated_at, which rotate_refresh_token treats as unused.
std::string issue_refresh_token(App& app, const std::string& session_id) {
  std::string token = crypto::random_token();
  SQLite::Statement insert(app.db(),
                           "INSERT INTO refresh_tokens (token_hash, session_id, created_at) "
                           "VALUES (?, ?, ?)");
  insert.bind(1, crypto::keyed_hash(app.keys().tokens, token));
  insert.bind(2, session_id);
  insert.bind(3, app.clock().now_ms());
  insert.exec();
  return token;
}

std::string cookie(std::string_view name, const std::string& value, std::int64_t max_age) {
  // Path=/v1/auth limits the browser to sending the cookie only to the auth routes; a Max-Age of 0
  // makes it delete the cookie.
  return std::string(name) + "=" + value + "; Path=/v1/auth; Max-Age=" + std::to_string(max_age) +
         "; HttpOnly; Secure; SameSite=None";
}

}  // namespace

IssuedTokens start_session(App& app, const std::string& user_id, const std::string& user_agent) {
  auto transaction = app.write_transaction();
  IssuedTokens issued;
  issued.session_id = crypto::random_uuid();
  std::int64_t now = app.clock().now_ms();
  SQLite::Statement insert(
      app.db(),
      "INSERT INTO sessions (id, user_id, user_agent, created_at, last_seen_at, "
      "expires_at) VALUES (?, ?, ?, ?, ?, ?)");
  insert.bind(1, issued.session_id);
  insert.bind(2, user_id);
  insert.bind(3, user_agent);
  insert.bind(4, now);
  insert.bind(5, now);
  // Thirty days from now (2,592,000,000 ms). A refresh pushes this forward again.
  insert.bind(6, now + kSessionLifetimeMs);
  insert.exec();
  issued.access_token = issue_access_token(app, issued.session_id, user_id, issued.expires_in);
  issued.refresh_token = issue_refresh_token(app, issued.session_id);
  transaction.commit();
  return issued;
}

std::optional<AccessCheck> check_access_token(App& app, std::string_view token) {
  // Empty or oversized input is rejected before any hashing or query. A match needs both the token
  // and its session to be unexpired.
  if (token.empty() || token.size() > 256) return std::nullopt;
  auto query = app.statement(
      "SELECT a.user_id, a.session_id, a.expires_at FROM access_tokens a "
      "JOIN sessions s ON s.id = a.session_id "
      "WHERE a.token_hash = ? AND a.expires_at > ? AND s.expires_at > ?");
  std::int64_t now = app.clock().now_ms();
  query.bind(1, crypto::keyed_hash(app.keys().tokens, token));
  query.bind(2, now);
  query.bind(3, now);
  if (!query.executeStep()) return std::nullopt;
  return AccessCheck{{query.getColumn(0).getString(), query.getColumn(1).getString()},
                     query.getColumn(2).getInt64()};
}

std::optional<std::string> session_of_refresh_token(App& app, std::string_view refresh_token) {
  // Matches any stored refresh token, whether rotated or not, and does not look at expiry.
  if (refresh_token.empty() || refresh_token.size() > 256) return std::nullopt;
  SQLite::Statement query(app.db(), "SELECT session_id FROM refresh_tokens WHERE token_hash = ?");
  query.bind(1, crypto::keyed_hash(app.keys().tokens, refresh_token));
  if (!query.executeStep()) return std::nullopt;
  return query.getColumn(0).getString();
}

RefreshOutcome rotate_refresh_token(App& app, std::string_view refresh_token,
                                    const std::string& user_agent) {
  RefreshOutcome outcome;
  // The empty outcome (no tokens, reuse_detected false) stands for both malformed and unknown
  // tokens; an early return leaves the transaction uncommitted.
  if (refresh_token.empty() || refresh_token.size() > 256) return outcome;
  std::int64_t now = app.clock().now_ms();
  auto transaction = app.write_transaction();
  SQLite::Statement query(app.db(),
                          "SELECT r.session_id, r.rotated_at, s.user_id, s.expires_at "
                          "FROM refresh_tokens r JOIN sessions s ON s.id = r.session_id "
                          "WHERE r.token_hash = ?");
  query.bind(1, crypto::keyed_hash(app.keys().tokens, refresh_token));
  if (!query.executeStep()) return outcome;
  std::string session_id = query.getColumn(0).getString();
  bool rotated = !query.getColumn(1).isNull();
  std::int64_t rotated_at = rotated ? query.getColumn(1).getInt64() : 0;
  outcome.user_id = query.getColumn(2).getString();
  std::int64_t expires_at = query.getColumn(3).getInt64();
  query.reset();
  // Two windows renewing at once, or a renewal whose answer was lost, present
  // the token just replaced: within the grace period they get a pair of the
  // same session.
  const bool in_grace = rotated && now - rotated_at <= kRefreshReuseGraceMs;
  if ((rotated && !in_grace) || expires_at <= now) {
    // A rotated token presented again means it was copied: end the whole session.
    outcome.reuse_detected = rotated;
    SQLite::Statement end(app.db(), "DELETE FROM sessions WHERE id = ?");
    end.bind(1, session_id);
    end.exec();
    transaction.commit();
    // Live connections are dropped only after the deletion has committed.
    app.realtime().disconnect_session(session_id);
    return outcome;
  }
  // A token replayed within the grace period keeps its first rotated_at, so the grace window
  // cannot be extended by presenting it again.
  if (!in_grace) {
    SQLite::Statement mark(app.db(),
                           "UPDATE refresh_tokens SET rotated_at = ? WHERE token_hash = ?");
    mark.bind(1, now);
    mark.bind(2, crypto::keyed_hash(app.keys().tokens, refresh_token));
    mark.exec();
  }
  SQLite::Statement touch(app.db(),
                          "UPDATE sessions SET last_seen_at = ?, expires_at = ?, "
                          "user_agent = CASE WHEN ? = '' THEN user_agent ELSE ? END WHERE id = ?");
  touch.bind(1, now);
  touch.bind(2, now + kSessionLifetimeMs);
  touch.bind(3, user_agent);
  touch.bind(4, user_agent);
  touch.bind(5, session_id);
  touch.exec();
  IssuedTokens issued;
  issued.session_id = session_id;
  issued.access_token = issue_access_token(app, session_id, outcome.user_id, issued.expires_in);
  issued.refresh_token = issue_refresh_token(app, session_id);
  transaction.commit();
  outcome.tokens = std::move(issued);
  return outcome;
}

void end_session(App& app, const std::string& session_id) {
  SQLite::Statement end(app.db(), "DELETE FROM sessions WHERE id = ?");
  end.bind(1, session_id);
  end.exec();
  // Connections are closed after the row is deleted. The function opens no transaction itself.
  app.realtime().disconnect_session(session_id);
}

void end_all_sessions(App& app, const std::string& user_id) {
  // Unlike end_session, this does not disconnect anything; that step is left to the caller.
  SQLite::Statement end(app.db(), "DELETE FROM sessions WHERE user_id = ?");
  end.bind(1, user_id);
  end.exec();
}

std::string refresh_cookie(const std::string& token) {
  // The cookie lives as long as a session, 2,592,000 seconds.
  return cookie(kRefreshCookie, token, kSessionLifetimeMs / 1000);
}

std::string expired_refresh_cookie() { return cookie(kRefreshCookie, "", 0); }

std::string device_cookie(const std::string& token) {
  // 7,776,000 seconds (90 days).
  return cookie(kDeviceCookie, token, kDeviceCookieSeconds);
}

}  // namespace ostrel::api
