/*
 * Builds one table of named validation rules on first use and serves lookups from it. Small
 * builder functions make FieldRules, and modifiers take and return a copy so they compose, as in
 * optional(nullable(text(...))). Records pair field rules with record checks that receive both the
 * raw input and the normalised fields. require_valid runs a rule and turns failure into a 400
 * ApiError that lists every issue.
 */
#include "api/rules.hpp"

#include <map>
#include <stdexcept>

#include "api/permissions.hpp"
#include "core/text.hpp"

namespace ostrel::api {

using validation::FieldRule;
using validation::Rule;
using validation::TextCheck;
using Type = FieldRule::Type;

namespace {

constexpr const char* kHandleMessage = "Use letters, numbers, and underscores only";
constexpr const char* kCodeMessage = "Enter the six-digit code";

// Field builders. Each returns a rule that the caller refines.
FieldRule text(std::string name, std::size_t min, std::size_t max, bool trim = true) {
  // Trimming is on unless the caller passes false; passwords, tokens, dates, colours and app codes
  // do.
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::Text;
  f.trim = trim;
  f.min_length = min;
  f.max_length = max;
  return f;
}

// Length bounds and trimming are left at FieldRule's defaults; only the identifier check is added.
FieldRule id(std::string name) {
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::Text;
  f.checks.push_back({is_uuid, "Must be a valid identifier"});
  return f;
}

// Bounded to 3–32 before the character check, with lower set.
FieldRule handle(std::string name) {
  FieldRule f = text(std::move(name), 3, 32);
  f.checks.push_back({validation::is_handle_text, kHandleMessage});
  f.lower = true;
  return f;
}

FieldRule email(std::string name) {
  FieldRule f = text(std::move(name), 0, 254);
  f.checks.push_back({validation::is_email, "Must be a valid e-mail address"});
  f.lower = true;
  return f;
}

// Not trimmed, so leading and trailing spaces count toward the 8–128 length.
FieldRule password(std::string name) { return text(std::move(name), 8, 128, false); }

// The length bound is open; the six-digit check alone decides, with kCodeMessage as its message.
FieldRule code(std::string name) {
  FieldRule f = text(std::move(name), 0, std::numeric_limits<std::size_t>::max());
  f.checks.push_back({validation::is_six_digits, kCodeMessage});
  return f;
}

FieldRule integer(std::string name, std::int64_t min, std::int64_t max) {
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::Integer;
  f.min = min;
  f.max = max;
  return f;
}

FieldRule boolean(std::string name) {
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::Boolean;
  return f;
}

FieldRule enumeration(std::string name, std::vector<std::string> values) {
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::Enum;
  f.values = std::move(values);
  return f;
}

// Every element is checked by an unnamed identifier rule; min and max bound the item count.
FieldRule id_list(std::string name, std::size_t min, std::size_t max) {
  FieldRule f;
  f.name = std::move(name);
  f.type = Type::List;
  f.element = std::make_shared<FieldRule>(id(""));
  f.min_items = min;
  f.max_items = max;
  return f;
}

// The modifiers copy their argument and set one flag, so they nest in any order.
FieldRule optional(FieldRule f) {
  f.optional = true;
  return f;
}
FieldRule nullable(FieldRule f) {
  f.nullable = true;
  return f;
}
FieldRule with_default(FieldRule f, nlohmann::json fallback) {
  f.fallback = std::move(fallback);
  return f;
}

// Record checks run over the whole object, as well as the per-field rules.
Rule record(std::string name, std::vector<FieldRule> fields,
            std::vector<validation::RecordCheck> checks = {}) {
  Rule r;
  r.name = std::move(name);
  r.fields = std::move(fields);
  r.record_checks = std::move(checks);
  return r;
}

Rule value_rule(std::string name, FieldRule value) {
  Rule r;
  r.name = std::move(name);
  // The name is cleared because the value is not a member of any object.
  value.name = "";
  r.value = std::move(value);
  return r;
}

// Shared lists: kChannelKinds and kModerationActions serve both a value rule and a record field.
const std::vector<std::string> kPresence = {"ONLINE", "IDLE", "DND", "OFFLINE"};
const std::vector<std::string> kChannelKinds = {"CATEGORY", "TEXT", "VOICE"};
const std::vector<std::string> kModerationActions = {"KICK",   "BAN",    "TIMEOUT", "MUTE",
                                                     "UNMUTE", "DEAFEN", "UNDEAFEN"};
const std::vector<std::string> kUploadTypes = {"image/jpeg",      "image/png",  "image/webp",
                                               "application/pdf", "text/plain", "audio/ogg",
                                               "video/mp4",       "video/webm"};

const std::vector<std::string> kReportCategories = {"SPAM",     "HARASSMENT", "HATE",
                                                    "VIOLENCE", "ILLEGAL",    "OTHER"};
const std::vector<std::string> kReportDecisions = {"RESOLVED", "REJECTED"};

// Exactly seven characters: '#' then six hex digits of either case. "#1a2B3c" passes; "#abc" fails
// on size.
bool is_color(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (std::size_t i = 1; i < 7; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// Looks at the raw input, so a key sent as null still counts as provided.
std::optional<std::string> at_least_one_of(const nlohmann::json& input,
                                           std::initializer_list<const char*> names,
                                           const char* message) {
  for (const char* name : names) {
    if (input.contains(name)) return std::nullopt;
  }
  return message;
}

// Rules are collected in a list and then moved into a map keyed by name.
std::map<std::string, Rule, std::less<>> build() {
  std::vector<Rule> list;

  // Value forms.
  list.push_back(value_rule("idSchema", id("")));
  // The date check alone decides; there is no trimming or length bound.
  FieldRule date = text("", 0, std::numeric_limits<std::size_t>::max(), false);
  date.checks.push_back({validation::is_date_time, "Must be an ISO date-time in UTC"});
  list.push_back(value_rule("dateSchema", date));
  list.push_back(value_rule("handleSchema", handle("")));
  list.push_back(value_rule("passwordSchema", password("")));
  list.push_back(value_rule("emailSchema", email("")));
  list.push_back(value_rule("channelKindSchema", enumeration("", kChannelKinds)));
  list.push_back(value_rule("moderationActionSchema", enumeration("", kModerationActions)));

  // Accounts.
  list.push_back(record("registerSchema", {optional(email("email")), handle("handle"),
                                           text("displayName", 1, 64), password("password")}));
  list.push_back(record("verifyEmailSchema", {email("email"), code("code")}));
  // Kept apart from code() so it stays untrimmed and has its own message.
  FieldRule totp = text("totpCode", 0, std::numeric_limits<std::size_t>::max(), false);
  totp.checks.push_back({validation::is_six_digits, "Must be six digits"});
  // The password here is 1–128 characters rather than password()'s 8-character minimum, so any
  // non-empty stored password can be tried.
  list.push_back(record("loginSchema",
                        {text("login", 3, 254), text("password", 1, 128, false), optional(totp)}));
  list.push_back(record("deviceChallengeSchema", {id("challengeId"), code("code")}));
  // Replacing a confirmed address also needs the password or an app code.
  list.push_back(
      record("requestEmailSchema",
             {email("email"), optional(text("password", 1, 128, false)), optional(totp)}));
  list.push_back(record("reauthenticationSchema",
                        {optional(text("password", 1, 128, false)), optional(totp)}));
  list.push_back(record("confirmEmailSchema", {email("email"), code("code")}));
  // Each optional(nullable(...)) field may be omitted or sent as null.
  list.push_back(record(
      "updateProfileSchema",
      {optional(text("displayName", 1, 64)), optional(nullable(text("bio", 0, 300))),
       optional(nullable(text("statusText", 0, 100))), optional(nullable(id("avatarAssetId")))}));

  // Communities and channels.
  list.push_back(record("createCommunitySchema",
                        {text("name", 2, 80), optional(text("description", 0, 500))}));
  list.push_back(record("updateCommunitySchema", {optional(text("name", 2, 80)),
                                                  optional(nullable(text("description", 0, 500))),
                                                  optional(nullable(id("iconAssetId")))}));
  FieldRule username = handle("username");
  username.strip_at = true;
  list.push_back(record("addCommunityMemberSchema", {username}));
  // 10080 minutes is 7 × 24 × 60, one week.
  list.push_back(
      record("moderateCommunityMemberSchema",
             {enumeration("action", kModerationActions), optional(text("reason", 0, 500)),
              optional(integer("timeoutMinutes", 1, 10080))}));
  list.push_back(record(
      "createChannelSchema",
      {text("name", 1, 80), enumeration("kind", kChannelKinds), optional(nullable(id("parentId"))),
       optional(nullable(text("topic", 0, 1024))), with_default(boolean("isPrivate"), false)}));
  list.push_back(record("updateChannelSchema", {text("name", 1, 80)}));
  // expiresInHours falls back to 168 (7 × 24) and may be up to 720 (30 × 24). maxUses falls back
  // to null.
  list.push_back(record("createInviteSchema",
                        {with_default(nullable(integer("expiresInHours", 1, 720)), 168),
                         with_default(nullable(integer("maxUses", 1, 10000)), nullptr)}));

  // Conversations and messages.
  list.push_back(record("createDirectConversationSchema",
                        {id_list("participantIds", 1, std::numeric_limits<std::size_t>::max()),
                         optional(text("name", 1, 80))}));
  list.push_back(record("addConversationParticipantSchema", {id("userId")}));
  list.push_back(record(
      "updateConversationSchema",
      {optional(text("name", 1, 80)), optional(nullable(id("iconAssetId")))},
      {[](const nlohmann::json& input, const nlohmann::json&) {
        return at_least_one_of(input, {"name", "iconAssetId"}, "Provide a name or a picture");
      }}));
  // content falls back to "" and attachmentIds to an empty array.
  list.push_back(record(
      "createMessageSchema",
      {id("clientId"), with_default(text("content", 0, 4000), ""),
       optional(nullable(id("replyToId"))),
       with_default(id_list("attachmentIds", 0, 10), nlohmann::json::array())},
      {[](const nlohmann::json&, const nlohmann::json& fields) -> std::optional<std::string> {
        // The check reads the normalised fields. For example, {"clientId": <id>} alone has neither
        // text nor files and gets "A message needs text or an attachment".
        bool has_text = fields.contains("content") && fields["content"].is_string() &&
                        !fields["content"].get_ref<const std::string&>().empty();
        bool has_files = fields.contains("attachmentIds") && fields["attachmentIds"].is_array() &&
                         !fields["attachmentIds"].empty();
        if (has_text || has_files) return std::nullopt;
        return "A message needs text or an attachment";
      }}));
  // version must be at least 1.
  list.push_back(record(
      "updateMessageSchema",
      {text("content", 1, 4000), integer("version", 1, std::numeric_limits<std::int64_t>::max())}));
  list.push_back(record("setReactionSchema", {text("emoji", 1, 32), boolean("active")}));
  list.push_back(record("createCallSchema", {id("clientId")}));
  list.push_back(record("markChannelReadSchema",
                        {integer("sequence", 0, std::numeric_limits<std::int64_t>::max())}));

  // Roles and permissions.
  FieldRule color = text("color", 0, std::numeric_limits<std::size_t>::max(), false);
  color.checks.push_back({is_color, "Must be # and six hexadecimal digits"});
  list.push_back(record("createRoleSchema", {text("name", 1, 64), optional(nullable(color)),
                                             integer("permissions", 0, perm::kAll)}));
  list.push_back(record("updateRoleSchema",
                        {optional(text("name", 1, 64)), optional(nullable(color)),
                         optional(integer("permissions", 0, perm::kAll))},
                        {[](const nlohmann::json& input, const nlohmann::json&) {
                          return at_least_one_of(input, {"name", "color", "permissions"},
                                                 "At least one role field is required");
                        }}));
  list.push_back(record(
      "channelOverrideSchema",
      {integer("allow", 0, std::numeric_limits<std::int64_t>::max()),
       integer("deny", 0, std::numeric_limits<std::int64_t>::max())},
      {[](const nlohmann::json&, const nlohmann::json& fields) -> std::optional<std::string> {
        const auto& allow = fields["allow"];
        const auto& deny = fields["deny"];
        // Reports nothing unless both fields are integers.
        if (!allow.is_number_integer() || !deny.is_number_integer()) return std::nullopt;
        // Any shared bit is refused: allow 3 with deny 2 overlaps in bit 1 and fails, while allow
        // 1 with deny 2 passes.
        if ((allow.get<std::int64_t>() & deny.get<std::int64_t>()) == 0) return std::nullopt;
        return "The same permission cannot be allowed and denied";
      }}));

  // Abuse reports and the operators' decisions on them.
  list.push_back(
      record("createReportSchema",
             {enumeration("category", kReportCategories), text("description", 1, 1000),
              optional(id("targetUserId")), optional(id("messageId"))},
             {[](const nlohmann::json& input, const nlohmann::json&) -> std::optional<std::string> {
               // Exactly one of the two targets must be present. When both or neither are given,
               // the values are equal, and the message says which case applies.
               const bool user = input.contains("targetUserId");
               const bool message = input.contains("messageId");
               if (user != message) return std::nullopt;
               return user ? "Report either a user or a message, not both"
                           : "Name the user or the message you report";
             }}));
  list.push_back(record("decideReportSchema",
                        {enumeration("status", kReportDecisions), text("resolution", 1, 500)}));

  // Uploads, media, query and gateway.
  list.push_back(
      record("uploadIntentSchema", {text("fileName", 1, 255), enumeration("mimeType", kUploadTypes),
                                    integer("size", 1, kMaxUploadBytes)}));
  list.push_back(record("screenShareSchema", {boolean("active")}));
  FieldRule after = integer("afterSequence", 0, std::numeric_limits<std::int64_t>::max());
  // from_text is set on both integer fields because pagination is read from the query, where
  // values are strings.
  after.from_text = true;
  FieldRule limit = integer("limit", 1, 100);
  limit.from_text = true;
  Rule pagination = record("paginationSchema",
                           {optional(id("before")), optional(after), with_default(limit, 50)});
  // This is the only rule in the table with closed cleared.
  pagination.closed = false;
  list.push_back(pagination);
  list.push_back(record("socketSubscribeSchema", {id("channelId")}));
  list.push_back(record("socketTypingSchema", {id("channelId"), boolean("active")}));
  list.push_back(record("socketPresenceSchema", {enumeration("presence", kPresence)}));

  // The service's own rules for bodies without a protocol rule.
  list.push_back(record("emailOnlySchema", {email("email")}));
  list.push_back(
      record("passwordResetSchema", {text("token", 1, 256, false), password("password")}));
  list.push_back(record("answerFriendRequestSchema", {boolean("accept")}));
  list.push_back(record("confirmTwoFactorSchema", {code("code")}));

  std::map<std::string, Rule, std::less<>> table;
  // emplace keeps the first rule when two share a name.
  for (auto& r : list) table.emplace(r.name, std::move(r));
  return table;
}

const std::map<std::string, Rule, std::less<>>& table() {
  // Built once, on the first call; function-local static initialisation is thread-safe in C++.
  static const auto rules = build();
  return rules;
}

}  // namespace

// std::less<> lets the map be searched with a string_view without building a string.
const Rule* find_rule(std::string_view name) {
  auto it = table().find(name);
  return it == table().end() ? nullptr : &it->second;
}

const Rule& rule(std::string_view name) {
  const Rule* found = find_rule(name);
  // An unknown rule name is a programming error, so it throws logic_error rather than an ApiError.
  if (!found) throw std::logic_error("no validation rule named " + std::string(name));
  return *found;
}

nlohmann::json require_valid(std::string_view rule_name, const nlohmann::json& input) {
  auto outcome = rule(rule_name).validate(input);
  // On success the caller gets the normalised value, not the input.
  if (outcome.ok) return std::move(outcome.value);
  nlohmann::json issues = nlohmann::json::array();
  for (const auto& issue : outcome.issues) {
    issues.push_back({{"path", issue.path}, {"message", issue.message}});
  }
  // The first issue's message becomes the answer's message, and every issue appears under
  // extra.issues with its path.
  throw ApiError{400, outcome.issues.front().message, "VALIDATION_ERROR", {{"issues", issues}}};
}

std::vector<std::string_view> rule_names() {
  std::vector<std::string_view> names;
  // Names come out in the map's sorted order.
  for (const auto& [name, _] : table()) names.push_back(name);
  return names;
}

}  // namespace ostrel::api
