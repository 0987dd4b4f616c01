// Messages and conversations: their route groups and what other domains use
// of them (storing a message with its events, the direct conversation of two
// users).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/app.hpp"

namespace ostrel::api {

void add_message_routes(App& app);
void add_conversation_routes(App& app);

// Stores a message and tells everyone concerned; answers its id. Used by the
// message route and for system lines (GROUP_EVENT, call lines).
struct NewMessage {
  std::string channel_id;
  std::string author_id;
  std::string client_id;
  std::string content;
  std::string kind = "USER";
  std::optional<std::string> reply_to_id;
  std::vector<std::string> attachment_ids;
};
struct StoredMessage {
  std::string id;
  bool created;  // false: the same (channel, author, clientId) existed already
};
StoredMessage store_message(App& app, const NewMessage& message);

// The direct conversation of two users, created when missing.
std::string direct_conversation(App& app, const std::string& user_a, const std::string& user_b);

}  // namespace ostrel::api
