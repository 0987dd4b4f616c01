// The validator against the shared case table that the interface's rules are
// tested against too, plus the service's own rules.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "api/call.hpp"
#include "api/rules.hpp"

using nlohmann::json;
using ostrel::api::find_rule;

namespace {

// Only these exact messages are compared against the table; every other message only has to be
// non-empty and tied to the right field.
const std::set<std::string> kFixedMessages = {
    "Use letters, numbers, and underscores only", "Enter the six-digit code",
    "A message needs text or an attachment", "At least one role field is required",
    "The same permission cannot be allowed and denied"};

json load_cases() {
  // OSTREL_SOURCE_DIR is a macro naming the source tree. A missing file is only an EXPECT here, so
  // json::parse then throws and fails the test.
  std::ifstream in(std::string(OSTREL_SOURCE_DIR) + "/protocol/validation-cases.json");
  EXPECT_TRUE(in.good()) << "protocol/validation-cases.json is missing";
  return json::parse(in);
}

// Keeps the part before the first dot, so "a.b.c" gives "a", and a path without a dot comes back
// whole because find returns npos.
std::string first_field(const std::string& path) { return path.substr(0, path.find('.')); }

}  // namespace

TEST(Validation, SharedCaseTable) {
  json table = load_cases();
  ASSERT_TRUE(table.is_object());
  int checked = 0;
  // The table maps each rule name to its cases. A case carries name, input and ok, plus output
  // when ok is true, or fields and fixedMessages when it is false.
  for (const auto& [rule_name, cases] : table.items()) {
    const auto* rule = find_rule(rule_name);
    ASSERT_NE(rule, nullptr) << "no rule " << rule_name;
    for (const auto& c : cases) {
      SCOPED_TRACE(rule_name + ": " + c["name"].get<std::string>());
      auto outcome = rule->validate(c["input"]);
      ++checked;
      if (c["ok"].get<bool>()) {
        ASSERT_TRUE(outcome.ok) << (outcome.issues.empty() ? ""
                                                           : outcome.issues[0].path + ": " +
                                                                 outcome.issues[0].message);
        // On success the validated value must equal the table's output, not just the input.
        EXPECT_EQ(outcome.value, c["output"]);
        continue;
      }
      ASSERT_FALSE(outcome.ok);
      // Sets make the comparison ignore order and repeats, so two issues under the same top-level
      // field count once.
      std::set<std::string> fields, fixed;
      for (const auto& issue : outcome.issues) {
        EXPECT_FALSE(issue.message.empty());
        fields.insert(first_field(issue.path));
        if (kFixedMessages.count(issue.message)) fixed.insert(issue.message);
      }
      EXPECT_EQ(fields, c["fields"].get<std::set<std::string>>());
      EXPECT_EQ(fixed, c["fixedMessages"].get<std::set<std::string>>());
    }
  }
  // Stops an empty or truncated table from passing by checking nothing.
  EXPECT_GT(checked, 100);
}

TEST(Validation, EveryProtocolRuleIsInTheTable) {
  json table = load_cases();
  for (auto name : ostrel::api::rule_names()) {
    // Rules known only to the service are exempt. Every other rule name must have cases in the
    // shared table.
    bool service_only = name == "emailOnlySchema" || name == "passwordResetSchema" ||
                        name == "answerFriendRequestSchema" || name == "confirmTwoFactorSchema" ||
                        name == "reauthenticationSchema";
    if (!service_only) {
      EXPECT_TRUE(table.contains(std::string(name))) << name;
    }
  }
}

TEST(Validation, ServiceRules) {
  struct Case {
    const char* rule;
    json input;
    bool ok;
  };
  // Cases that only the service runs: extra keys, empty or short strings, wrong types and missing
  // fields must fail.
  const Case cases[] = {
      {"emailOnlySchema", {{"email", " A@B.io "}}, true},
      {"emailOnlySchema", {{"email", "nope"}}, false},
      {"emailOnlySchema", {{"email", "a@b.io"}, {"extra", 1}}, false},
      {"passwordResetSchema", {{"token", "abc"}, {"password", "12345678"}}, true},
      {"passwordResetSchema", {{"token", "abc"}, {"password", "short"}}, false},
      {"passwordResetSchema", {{"token", ""}, {"password", "12345678"}}, false},
      {"answerFriendRequestSchema", {{"accept", true}}, true},
      {"answerFriendRequestSchema", {{"accept", "yes"}}, false},
      {"answerFriendRequestSchema", json::object(), false},
      {"confirmTwoFactorSchema", {{"code", " 123456 "}}, true},
      {"confirmTwoFactorSchema", {{"code", "12345"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.rule) + " " + c.input.dump());
    EXPECT_EQ(find_rule(c.rule)->validate(c.input).ok, c.ok);
  }
}

TEST(Validation, FailureAnswerCarriesEveryIssue) {
  try {
    // require_valid throws ApiError on failure; returning at all fails the test.
    ostrel::api::require_valid("registerSchema", {{"handle", "a-"}, {"password", "x"}});
    FAIL() << "accepted";
  } catch (const ostrel::api::ApiError& error) {
    EXPECT_EQ(error.status, 400u);
    EXPECT_EQ(error.code, "VALIDATION_ERROR");
    std::set<std::string> paths;
    for (const auto& issue : error.extra["issues"]) paths.insert(issue["path"]);
    // All three issues are reported, including displayName, which is missing from the input, not
    // just the first one found.
    EXPECT_EQ(paths, (std::set<std::string>{"handle", "displayName", "password"}));
    // The error's top-level message repeats the first issue's message.
    EXPECT_EQ(error.message, error.extra["issues"][0]["message"]);
  }
}

TEST(Validation, HostileTextsDoNotBreakTheRules) {
  std::string huge(200000, 'a');
  std::string spaces = "\xE3\x80\x80\xEF\xBB\xBF \xE2\x80\xA8";  // U+3000 U+FEFF space U+2028
  for (auto name : ostrel::api::rule_names()) {
    const auto* rule = find_rule(name);
    // Each rule gets huge, whitespace-only, wrongly typed and null inputs; the results are
    // discarded, so the test passes as long as validate neither throws nor crashes.
    for (const json& input : {json(huge), json(spaces), json::array({huge}), json(nullptr),
                              json{{"content", spaces}, {"name", huge}, {"email", huge}}}) {
      (void)rule->validate(input);
    }
  }
}
