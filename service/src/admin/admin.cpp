// The platform operators' side: service metrics and the queue of abuse
// reports, which any signed-in user may add to and only operators see and
// decide.
#include "admin/admin.hpp"

#include <SQLiteCpp/Statement.h>

#include "accounts/accounts.hpp"
#include "api/app.hpp"
#include "api/rules.hpp"
#include "core/clock.hpp"
#include "core/text.hpp"
#include "spaces/spaces.hpp"

namespace ostrel::api {

namespace {

constexpr std::int64_t kDayMs = 24 * 60 * 60 * 1000;
// Reports a user may file per hour: enough for honest use, too few to flood the queue.
constexpr int kReportsPerHour = 20;

// 401 without a session, 403 for anyone but a platform operator.
AuthUser require_operator(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  SQLite::Statement q(app.db(), "SELECT account_role FROM users WHERE id = ?");
  q.bind(1, auth.user_id);
  if (!q.executeStep() || q.getColumn(0).getString() != "PLATFORM_ADMIN") {
    throw ApiError{403, "Platform operator access required", "FORBIDDEN"};
  }
  return auth;
}

std::int64_t count(App& app, const char* sql, std::optional<std::int64_t> since = std::nullopt) {
  SQLite::Statement q(app.db(), sql);
  if (since) q.bind(1, *since);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

// People connected to voice rooms right now. The service keeps no room
// state of its own, so this is the hook the voice feature registers
// (occupancy as the media server reports it, asked on a worker thread);
// without one, rooms are empty.
std::function<std::int64_t()> people_in_voice_rooms(App& app) {
  if (const auto& counter = app.hooks().voice_participant_count) return counter;
  return [] { return std::int64_t{0}; };
}

Reply overview(App& app, Call& call) {
  require_operator(app, call);
  const std::int64_t now = app.clock().now_ms();
  // ordered_json keeps the order below, which the screen shows as it comes.
  nlohmann::ordered_json metrics;
  metrics["users"] = count(app, "SELECT COUNT(*) FROM users");
  metrics["communities"] = count(app, "SELECT COUNT(*) FROM communities");
  metrics["messagesLast24Hours"] =
      count(app, "SELECT COUNT(*) FROM messages WHERE deleted_at IS NULL AND created_at >= ?",
            now - kDayMs);
  metrics["activeSessions"] = count(app, "SELECT COUNT(*) FROM sessions WHERE expires_at > ?", now);
  metrics["openReports"] = count(app, "SELECT COUNT(*) FROM reports WHERE status = 'OPEN'");
  return app.off_loop<std::int64_t>(people_in_voice_rooms(app), [metrics](std::int64_t people) {
    auto answer = metrics;
    answer["peopleInVoiceRooms"] = people;
    return Reply::ok_ordered(answer);
  });
}

// Whether `viewer` may see `user`: the same person, a co-member of a
// community, or a fellow participant of a conversation.
bool shares_a_space(App& app, const std::string& viewer, const std::string& user) {
  SQLite::Statement q(app.db(),
                      "SELECT 1 FROM members a JOIN members b ON a.community_id = b.community_id "
                      "WHERE a.user_id = ? AND b.user_id = ? "
                      "UNION ALL "
                      "SELECT 1 FROM conversation_participants a JOIN conversation_participants b "
                      "ON a.conversation_id = b.conversation_id "
                      "WHERE a.user_id = ? AND b.user_id = ? LIMIT 1");
  q.bind(1, viewer);
  q.bind(2, user);
  q.bind(3, viewer);
  q.bind(4, user);
  return q.executeStep();
}

// A message the user can read in one of their channels; 404 otherwise, so
// that a report never tells whether a hidden message exists.
void require_visible_message(App& app, const std::string& user_id, const std::string& id) {
  SQLite::Statement q(app.db(),
                      "SELECT channel_id FROM messages WHERE id = ? AND deleted_at IS NULL");
  q.bind(1, id);
  std::optional<ChannelRef> channel;
  if (q.executeStep()) channel = find_channel(app, q.getColumn(0).getString());
  if (!channel || !can_view(app, *channel, user_id)) {
    throw ApiError{404, "Message not found", "NOT_FOUND"};
  }
}

void require_visible_user(App& app, const std::string& user_id, const std::string& id) {
  if (id == user_id) throw ApiError{400, "You cannot report yourself", "VALIDATION_ERROR"};
  if (!shares_a_space(app, user_id, id)) throw ApiError{404, "User not found", "NOT_FOUND"};
}

Reply create_report(App& app, Call& call) {
  AuthUser auth = app.require_user(call);
  json body = require_valid("createReportSchema", call.body());
  std::optional<std::string> target_user, message;
  if (body.contains("targetUserId")) {
    target_user = lower(body["targetUserId"].get<std::string>());
    require_visible_user(app, auth.user_id, *target_user);
  } else {
    message = lower(body["messageId"].get<std::string>());
    require_visible_message(app, auth.user_id, *message);
  }
  accounts::limit(app, "report:" + auth.user_id, kReportsPerHour, std::chrono::hours(1));

  const std::string id = crypto::random_uuid();
  const std::int64_t now = app.clock().now_ms();
  SQLite::Statement insert(app.db(),
                           "INSERT INTO reports (id, reporter_id, category, description, "
                           "target_user_id, message_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
  insert.bind(1, id);
  insert.bind(2, auth.user_id);
  insert.bind(3, body["category"].get<std::string>());
  insert.bind(4, body["description"].get<std::string>());
  if (target_user) insert.bind(5, *target_user);
  if (message) insert.bind(6, *message);
  insert.bind(7, now);
  insert.exec();
  json record{{"id", id},
              {"category", body["category"]},
              {"description", body["description"]},
              {"status", "OPEN"},
              {"createdAt", iso8601(now)}};
  if (target_user) record["targetUserId"] = *target_user;
  if (message) record["messageId"] = *message;
  return Reply::ok(record, 201);
}

json person(const SQLite::Column& id, const SQLite::Column& handle,
            const SQLite::Column& display_name) {
  return {{"id", id.getString()},
          {"handle", handle.getString()},
          {"displayName", display_name.getString()}};
}

Reply list_reports(App& app, Call& call) {
  require_operator(app, call);
  // A report whose reporter or target account is gone keeps its place; the
  // person then reads as a removed account.
  SQLite::Statement q(
      app.db(),
      "SELECT r.id, r.category, r.description, r.created_at, "
      "       r.reporter_id, COALESCE(ru.handle, 'deleted'), COALESCE(ru.display_name, ''), "
      "       r.target_user_id, COALESCE(tu.handle, 'deleted'), COALESCE(tu.display_name, ''), "
      "       r.message_id, m.channel_id, m.content "
      "FROM reports r "
      "LEFT JOIN users ru ON ru.id = r.reporter_id "
      "LEFT JOIN users tu ON tu.id = r.target_user_id "
      "LEFT JOIN messages m ON m.id = r.message_id "
      "WHERE r.status = 'OPEN' ORDER BY r.created_at, r.rowid");
  json list = json::array();
  while (q.executeStep()) {
    json report{{"id", q.getColumn(0).getString()},
                {"category", q.getColumn(1).getString()},
                {"description", q.getColumn(2).getString()},
                {"createdAt", iso8601(q.getColumn(3).getInt64())},
                {"reporter", person(q.getColumn(4), q.getColumn(5), q.getColumn(6))}};
    if (!q.getColumn(7).isNull()) {
      report["targetUser"] = person(q.getColumn(7), q.getColumn(8), q.getColumn(9));
    } else {
      report["message"] = {{"id", q.getColumn(10).getString()},
                           {"channelId", text_or_null(q.getColumn(11))},
                           {"content", text_or_null(q.getColumn(12))}};
    }
    list.push_back(std::move(report));
  }
  return Reply::ok(list);
}

Reply decide_report(App& app, Call& call) {
  AuthUser auth = require_operator(app, call);
  std::string id = call.param("reportId");
  if (!is_uuid(id)) throw ApiError{404, "Report not found", "NOT_FOUND"};
  id = lower(id);
  json body = require_valid("decideReportSchema", call.body());

  SQLite::Statement find(app.db(), "SELECT status FROM reports WHERE id = ?");
  find.bind(1, id);
  if (!find.executeStep()) throw ApiError{404, "Report not found", "NOT_FOUND"};
  if (find.getColumn(0).getString() != "OPEN") {
    throw ApiError{409, "The report has already been decided", "ALREADY_DECIDED"};
  }
  find.reset();
  const std::int64_t now = app.clock().now_ms();
  // The status condition makes the decision once only, even if two
  // operators press at the same moment.
  SQLite::Statement decide(app.db(),
                           "UPDATE reports SET status = ?, resolution = ?, decided_by = ?, "
                           "decided_at = ? WHERE id = ? AND status = 'OPEN'");
  decide.bind(1, body["status"].get<std::string>());
  decide.bind(2, body["resolution"].get<std::string>());
  decide.bind(3, auth.user_id);
  decide.bind(4, now);
  decide.bind(5, id);
  if (decide.exec() == 0) {
    throw ApiError{409, "The report has already been decided", "ALREADY_DECIDED"};
  }
  return Reply::ok({{"id", id},
                    {"status", body["status"]},
                    {"resolution", body["resolution"]},
                    {"decidedBy", auth.user_id},
                    {"decidedAt", iso8601(now)}});
}

// A few open reports, so that the operators' queue is not empty on a fresh
// development database: one about a user, one about a message.
void seed_reports(App& app, const std::map<std::string, std::string>& ids) {
  auto boris = ids.find("boris"), vera = ids.find("vera");
  if (boris == ids.end() || vera == ids.end()) return;
  std::int64_t at = app.clock().now_ms() - 3 * 60 * 60 * 1000;
  auto insert = [&](const std::string& reporter, const char* category, const char* description,
                    std::optional<std::string> user, std::optional<std::string> message) {
    SQLite::Statement q(app.db(),
                        "INSERT INTO reports (id, reporter_id, category, description, "
                        "target_user_id, message_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)");
    q.bind(1, crypto::random_uuid());
    q.bind(2, reporter);
    q.bind(3, category);
    q.bind(4, description);
    if (user) q.bind(5, *user);
    if (message) q.bind(6, *message);
    q.bind(7, at);
    q.exec();
    at += 40 * 60 * 1000;
  };
  insert(vera->second, "SPAM", "Sends the same invitation link to everyone in private messages.",
         boris->second, std::nullopt);
  SQLite::Statement message(app.db(),
                            "SELECT id FROM messages WHERE author_id = ? AND deleted_at IS NULL "
                            "ORDER BY created_at LIMIT 1");
  message.bind(1, boris->second);
  if (message.executeStep()) {
    insert(vera->second, "HARASSMENT", "Mocks other members of the channel.", std::nullopt,
           message.getColumn(0).getString());
  }
  insert(boris->second, "OTHER", "Profile picture looks like an impersonation of staff.",
         vera->second, std::nullopt);
}

}  // namespace

void add_admin_routes(App& app) {
  app.route("GET", "/v1/admin/overview", overview);
  app.route("POST", "/v1/reports", create_report);
  app.route("GET", "/v1/admin/reports", list_reports);
  app.route("PATCH", "/v1/admin/reports/{reportId}", decide_report);
  // After the spaces' seed, whose messages the seeded reports name.
  app.hooks().demo_seed.push_back(
      [&app](const std::map<std::string, std::string>& ids) { seed_reports(app, ids); });
}

}  // namespace ostrel::api
