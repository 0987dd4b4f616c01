#include "api/schema_spaces.hpp"

namespace ostrel::api {

// Communities with their channels, roles, members, bans and invites;
// conversations; messages with attachments and read points; uploaded assets.
// A message's channel_id is either a community channel or a conversation, so
// it carries no foreign key; rows of a removed channel are deleted with it.
const std::string_view kSpacesSchema = R"sql(
CREATE TABLE communities (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT,
  icon_asset_id TEXT,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL
);

CREATE TABLE channels (
  id TEXT PRIMARY KEY,
  community_id TEXT NOT NULL REFERENCES communities(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('CATEGORY', 'TEXT', 'VOICE')),
  parent_id TEXT,
  topic TEXT,
  is_private INTEGER NOT NULL DEFAULT 0,
  position INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX channels_by_community ON channels(community_id, position);

CREATE TABLE roles (
  id TEXT PRIMARY KEY,
  community_id TEXT NOT NULL REFERENCES communities(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  color TEXT,
  position INTEGER NOT NULL,
  permissions INTEGER NOT NULL,
  is_default INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX roles_by_community ON roles(community_id);

CREATE TABLE members (
  id TEXT PRIMARY KEY,
  community_id TEXT NOT NULL REFERENCES communities(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  nickname TEXT,
  voice_muted INTEGER NOT NULL DEFAULT 0,
  voice_deafened INTEGER NOT NULL DEFAULT 0,
  timeout_until INTEGER NOT NULL DEFAULT 0,
  joined_at INTEGER NOT NULL,
  UNIQUE (community_id, user_id)
);
CREATE INDEX members_by_user ON members(user_id);

CREATE TABLE member_roles (
  member_id TEXT NOT NULL REFERENCES members(id) ON DELETE CASCADE,
  role_id TEXT NOT NULL REFERENCES roles(id) ON DELETE CASCADE,
  PRIMARY KEY (member_id, role_id)
);

CREATE TABLE bans (
  community_id TEXT NOT NULL REFERENCES communities(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  reason TEXT,
  created_by TEXT,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (community_id, user_id)
);

-- Invite codes by keyed hash would hide them from their creators' links;
-- they grant only joining, so they are stored as given out.
CREATE TABLE invites (
  code TEXT PRIMARY KEY,
  community_id TEXT NOT NULL REFERENCES communities(id) ON DELETE CASCADE,
  creator_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  max_uses INTEGER,
  uses INTEGER NOT NULL DEFAULT 0,
  expires_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX invites_by_community ON invites(community_id);

CREATE TABLE conversations (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('DIRECT', 'GROUP_DIRECT')),
  name TEXT,
  icon_asset_id TEXT,
  owner_id TEXT,
  direct_key TEXT UNIQUE,   -- "low:high" user ids of a direct conversation
  created_at INTEGER NOT NULL
);

CREATE TABLE conversation_participants (
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  hidden INTEGER NOT NULL DEFAULT 0,  -- a hidden direct conversation returns with its next message
  joined_at INTEGER NOT NULL,
  PRIMARY KEY (conversation_id, user_id)
);
CREATE INDEX conversation_participants_by_user ON conversation_participants(user_id);

CREATE TABLE messages (
  id TEXT PRIMARY KEY,
  channel_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  author_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL,
  content TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'USER',
  reply_to_id TEXT,
  version INTEGER NOT NULL DEFAULT 1,
  edited_at INTEGER,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE (channel_id, sequence),
  UNIQUE (channel_id, author_id, client_id)
);

CREATE TABLE message_attachments (
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  asset_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (message_id, asset_id)
);
CREATE INDEX message_attachments_by_asset ON message_attachments(asset_id);

CREATE TABLE read_states (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  channel_id TEXT NOT NULL,
  last_read_sequence INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (user_id, channel_id)
);

CREATE TABLE assets (
  id TEXT PRIMARY KEY,
  owner_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  file_name TEXT NOT NULL,
  mime_type TEXT NOT NULL,
  size INTEGER NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('AWAITING_UPLOAD', 'UPLOADED', 'SCANNING', 'READY', 'REJECTED')),
  policy_expires_at INTEGER NOT NULL,
  stored_at INTEGER,
  completed_at INTEGER,
  created_at INTEGER NOT NULL
);
CREATE INDEX assets_by_owner ON assets(owner_id);
)sql";

}  // namespace ostrel::api
