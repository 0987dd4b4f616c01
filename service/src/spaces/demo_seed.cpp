// Demo data of --seed demo: a community with text and voice channels, a
// category, a moderator role and some history, and a direct conversation.
// Runs inside the seed's own transaction, so it writes rows directly.
#include <SQLiteCpp/Statement.h>

#include "messaging/messaging.hpp"
#include "spaces/communities.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

namespace {

// Inserts a message row directly with a caller-chosen sequence and a fresh random client_id. It
// touches no read states or floors.
void insert_message(App& app, const std::string& channel_id, std::int64_t sequence,
                    const std::string& author_id, const std::string& content, std::int64_t at) {
  SQLite::Statement q(app.db(),
                      "INSERT INTO messages (id, channel_id, sequence, author_id, client_id, "
                      "content, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  q.bind(1, crypto::random_uuid());
  q.bind(2, channel_id);
  q.bind(3, sequence);
  q.bind(4, author_id);
  q.bind(5, crypto::random_uuid());
  q.bind(6, content);
  q.bind(7, at);
  q.exec();
}

}  // namespace

// Returns without writing anything unless the alice, boris and vera handles are all present in
// ids. Every write goes through helpers that open no transaction of their own.
void seed_demo_spaces(App& app, const std::map<std::string, std::string>& ids) {
  auto id_of = [&](const char* handle) -> std::optional<std::string> {
    auto it = ids.find(handle);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  };
  auto alice = id_of("alice"), boris = id_of("boris"), vera = id_of("vera");
  if (!alice || !boris || !vera) return;

  std::string community =
      insert_community(app, *alice, "Северный маршрут", "Сообщество путешественников по северу.");
  for (const auto& user : {*boris, *vera}) add_member(app, community, user);
  std::string general;
  {
    // Runs before the planning channel is added, so the only TEXT channel at this point is the
    // default one made by insert_community.
    SQLite::Statement q(app.db(),
                        "SELECT id FROM channels WHERE community_id = ? AND kind = 'TEXT' LIMIT 1");
    q.bind(1, community);
    q.executeStep();
    general = q.getColumn(0).getString();
  }
  std::string category =
      insert_channel(app, community, "Походы", "CATEGORY", std::nullopt, std::nullopt, false);
  std::string plans = insert_channel(app, community, "планы", "TEXT", category,
                                     std::string("Куда и когда идём"), false);
  insert_channel(app, community, "У костра", "VOICE", category, std::nullopt, false);

  std::string role = crypto::random_uuid();
  {
    // Position 1 ranks this role above the default role at position 0. Its permissions are the
    // defaults plus managing messages, muting and kicking.
    SQLite::Statement q(
        app.db(),
        "INSERT INTO roles (id, community_id, name, color, position, permissions, "
        "is_default, created_at) VALUES (?, ?, 'Модератор', '#31dfc4', 1, ?, 0, ?)");
    q.bind(1, role);
    q.bind(2, community);
    q.bind(3, perm::kDefault | perm::kManageMessages | perm::kMuteMembers | perm::kKickMembers);
    q.bind(4, app.clock().now_ms());
    q.exec();
    // INSERT … SELECT finds boris's membership id in this community and links the role to it.
    SQLite::Statement m(app.db(),
                        "INSERT INTO member_roles (member_id, role_id) SELECT id, ? FROM members "
                        "WHERE community_id = ? AND user_id = ?");
    m.bind(1, role);
    m.bind(2, community);
    m.bind(3, *boris);
    m.exec();
  }

  // History starts 3 × 3600 × 1000 = 10,800,000 ms, which is three hours, before now. The five
  // general messages get sequences 1 to 5 and fall 1 to 5 minutes after that start.
  std::int64_t start = app.clock().now_ms() - 3 * 3600 * 1000;
  // Pointers into the optionals are valid because alice, boris and vera live until the function
  // returns.
  const std::pair<const std::string*, const char*> history[] = {
      {&*alice, "Всем привет! Здесь обсуждаем маршруты."},
      {&*boris, "Привет! Кто идёт на выходных?"},
      {&*vera, "Я иду. Нужна палатка на двоих."},
      {&*alice, "Палатка есть, возьму."},
      {&*boris, "Тогда встречаемся в субботу в 7:00 у вокзала."},
  };
  std::int64_t sequence = 0;
  for (const auto& [author, text] : history) {
    ++sequence;
    insert_message(app, general, sequence, *author, text, start + sequence * 60000);
  }
  // Each channel numbers its messages independently, so the planning channel starts again at
  // sequence 1.
  insert_message(app, plans, 1, *vera, "Предлагаю Хибины в марте.", start);

  // The conversation id is used as the channel_id of its messages. They fall 10 and 11 minutes
  // after the start.
  std::string direct = direct_conversation(app, *alice, *boris);
  insert_message(app, direct, 1, *boris, "Алиса, карту распечатала?", start + 600000);
  insert_message(app, direct, 2, *alice, "Да, две копии.", start + 660000);
}

}  // namespace ostrel::api
