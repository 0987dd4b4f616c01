#include "api/schema.hpp"

#include "api/schema_spaces.hpp"

namespace ostrel::api {

namespace {

// Times are Unix milliseconds (INTEGER); identifiers are lower-case UUID text.
constexpr std::string_view kAccounts = R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  handle TEXT NOT NULL UNIQUE,
  display_name TEXT NOT NULL,
  email TEXT UNIQUE,
  email_verified INTEGER NOT NULL DEFAULT 0,
  password_hash TEXT NOT NULL,
  bio TEXT,
  status_text TEXT,
  avatar_asset_id TEXT,
  account_role TEXT NOT NULL DEFAULT 'USER',
  totp_secret TEXT,           -- sealed; set once two-factor protection is confirmed
  totp_pending_secret TEXT,   -- sealed; between setup and confirmation
  totp_last_step INTEGER NOT NULL DEFAULT 0,  -- the last accepted step, never accepted twice
  created_at INTEGER NOT NULL
);

-- One sign-in session: one refresh cookie chain, listed under /auth/sessions.
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  user_agent TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX sessions_by_user ON sessions(user_id);

-- Refresh tokens by keyed hash. A rotated token stays (rotated_at set) so that
-- its reuse is recognised and ends the session.
CREATE TABLE refresh_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  rotated_at INTEGER
);
CREATE INDEX refresh_tokens_by_session ON refresh_tokens(session_id);

CREATE TABLE access_tokens (
  token_hash TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX access_tokens_by_session ON access_tokens(session_id);

-- Browsers (device cookie) that confirmed a device challenge for an account.
CREATE TABLE trusted_devices (
  token_hash TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (token_hash, user_id)
);

-- Six-digit codes sent by e-mail: address verification, address change, device challenge.
CREATE TABLE email_codes (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  purpose TEXT NOT NULL CHECK (purpose IN ('VERIFY_EMAIL', 'CHANGE_EMAIL', 'DEVICE')),
  email TEXT NOT NULL,
  code_hash TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
CREATE INDEX email_codes_by_user ON email_codes(user_id, purpose);

CREATE TABLE password_resets (
  token_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
)sql";

constexpr std::string_view kPeople = R"sql(
CREATE TABLE friend_requests (
  id TEXT PRIMARY KEY,
  from_user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  to_user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  UNIQUE (from_user_id, to_user_id),
  CHECK (from_user_id <> to_user_id)
);
CREATE INDEX friend_requests_to ON friend_requests(to_user_id);

-- One row per pair, the smaller id first.
CREATE TABLE friendships (
  id TEXT PRIMARY KEY,
  user_low TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  user_high TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  UNIQUE (user_low, user_high),
  CHECK (user_low < user_high)
);
CREATE INDEX friendships_high ON friendships(user_high);
)sql";

// The last sequence a channel had when its history was cleared: numbering
// goes on from there, so a client catching up after a sequence never misses
// the messages that follow.
constexpr std::string_view kSequenceFloors = R"sql(
CREATE TABLE sequence_floors (
  channel_id TEXT PRIMARY KEY,
  sequence INTEGER NOT NULL
);
)sql";

// Abuse reports about a user or a message, and the operator's decision on
// each. A report outlives what it names: the target's row may go, the report
// stays for the record.
constexpr std::string_view kReports = R"sql(
CREATE TABLE reports (
  id TEXT PRIMARY KEY,
  reporter_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  category TEXT NOT NULL
    CHECK (category IN ('SPAM', 'HARASSMENT', 'HATE', 'VIOLENCE', 'ILLEGAL', 'OTHER')),
  description TEXT NOT NULL,
  target_user_id TEXT,
  message_id TEXT,
  status TEXT NOT NULL DEFAULT 'OPEN' CHECK (status IN ('OPEN', 'RESOLVED', 'REJECTED')),
  resolution TEXT,
  decided_by TEXT,
  decided_at INTEGER,
  created_at INTEGER NOT NULL,
  CHECK ((target_user_id IS NULL) <> (message_id IS NULL))
);
CREATE INDEX reports_by_status ON reports(status, created_at);
)sql";

// Who announced a screen share in which voice channel; the live room says
// whether they are still there.
constexpr std::string_view kScreenShares = R"sql(
CREATE TABLE screen_shares (
  channel_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  PRIMARY KEY (channel_id, user_id)
);
)sql";

// Calls in conversations and their people (the caller and each recipient).
// One conversation has at most one open call; a caller's client id names one call.
constexpr std::string_view kCalls = R"sql(
CREATE TABLE calls (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  caller_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  status TEXT NOT NULL
    CHECK (status IN ('RINGING', 'ACTIVE', 'DECLINED', 'MISSED', 'CANCELED', 'ENDED')),
  expires_at INTEGER NOT NULL,
  answered_at INTEGER,
  ended_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (caller_id, client_id)
);
CREATE UNIQUE INDEX calls_one_open ON calls(conversation_id)
  WHERE status IN ('RINGING', 'ACTIVE');
CREATE INDEX calls_ringing ON calls(expires_at) WHERE status IN ('RINGING', 'ACTIVE');
CREATE TABLE call_members (
  call_id TEXT NOT NULL REFERENCES calls(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  is_caller INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('PENDING', 'ACCEPTED', 'DECLINED', 'EXPIRED')),
  accepted_at INTEGER,
  declined_at INTEGER,
  in_room INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (call_id, user_id)
);
CREATE INDEX call_members_user ON call_members(user_id);
)sql";

// When the media server last reported a call's room empty (null: somebody is
// in it, or nobody said otherwise).
constexpr std::string_view kCallRoomEmpty = R"sql(
ALTER TABLE calls ADD COLUMN room_empty_since INTEGER;
)sql";

}  // namespace

const std::vector<Migration>& migrations() {
  static const std::vector<Migration> list = {
      {1, "accounts and sessions", kAccounts},
      {2, "friends and friend requests", kPeople},
      {3, "communities, conversations, messages and uploads", kSpacesSchema},
      {4, "numbering of channels whose history was cleared", kSequenceFloors},
      {5, "abuse reports and their decisions", kReports},
      {6, "screen-share announcements", kScreenShares},
      {7, "calls in conversations", kCalls},
      {8, "calls whose media room emptied", kCallRoomEmpty},
      // Communities, channels, roles, invites, messages, conversations and
      // uploads follow as 3, 4, ...
  };
  return list;
}

}  // namespace ostrel::api
