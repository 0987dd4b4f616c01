#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "bridge/dispatcher.hpp"

namespace ostrel::bridge {
namespace {

const Caller kMain{"main", true};

TEST(Permissions, MainWindowGetsExactlyItsGrants) {
  const auto permissions = Permissions::mainWindow();
  for (const char* granted :
       {"plugin:notification|is_permission_granted", "plugin:notification|request_permission",
        "plugin:notification|notify", "plugin:notification|cancel", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
        "plugin:process|restart", "plugin:resources|close"}) {
    EXPECT_TRUE(permissions.check(kMain, granted)) << granted;
  }
  for (const char* refused : {"plugin:process|exit", "plugin:updater|other", "plugin:notification|",
                              "plugin:notification", "plugin:notificationx|notify",
                              "plugin:window|close", "plugin:window|set_size", "plugin:shell|open",
                              "", "|", "PLUGIN:PROCESS|RESTART", "plugin:process|restart "}) {
    const auto result = permissions.check(kMain, refused);
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(),
              "command \"" + std::string(refused) + "\" is not allowed on window \"main\"");
  }
}

TEST(Permissions, OtherWindowsAndForeignDocumentsGetNothing) {
  const auto permissions = Permissions::mainWindow();
  const auto otherWindow = permissions.check({"settings", true}, "plugin:notification|notify");
  ASSERT_FALSE(otherWindow);
  EXPECT_EQ(otherWindow.error(),
            "command \"plugin:notification|notify\" is not allowed on window \"settings\"");
  EXPECT_FALSE(permissions.check({"", true}, "plugin:notification|notify"));
  EXPECT_FALSE(permissions.check({"main", false}, "plugin:notification|notify"));
}

struct FakeNotifier : Notifier {
  std::vector<std::pair<QString, QString>> shown;
  std::optional<std::string> failure;
  void notify(const QString& title, const QString& body,
              std::function<void(Result<bool>)> done) override {
    shown.emplace_back(title, body);
    if (failure) {
      done(Error{*failure});
    } else {
      done(true);
    }
  }
};

struct Harness {
  FakeNotifier notifier;
  ResourceTable resources;
  int restarts = 0;
  Dispatcher dispatcher{Permissions::mainWindow(), {notifier, resources, [this] { ++restarts; }}};

  // The answers given, as JSON text or "error: ...".
  std::vector<std::string> call(const QString& command, const QString& args = {},
                                const Caller& caller = kMain, const QString& options = {}) {
    std::vector<std::string> answers;
    dispatcher.invoke(caller, command, args, options, [&](Answer answer) {
      answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                               : "error: " + answer.error());
    });
    return answers;
  }
};

using Answers = std::vector<std::string>;

TEST(Dispatcher, AnswersTheNotificationPermissionCommands) {
  Harness h;
  EXPECT_EQ(h.call("plugin:notification|is_permission_granted"), Answers{"true"});
  EXPECT_EQ(h.call("plugin:notification|request_permission", "{}"), Answers{"\"granted\""});
}

TEST(Dispatcher, NotifyPassesTitleAndBodyToThePlatform) {
  Harness h;
  EXPECT_EQ(h.call("plugin:notification|notify",
                   R"({"options":{"title":"Новое сообщение","body":"Привет"}})"),
            Answers{"null"});
  EXPECT_EQ(
      h.call("plugin:notification|notify", R"({"options":{"title":"Только заголовок","body":""}})"),
      Answers{"null"});
  EXPECT_EQ(h.call("plugin:notification|notify", R"({"options":{"title":"Без тела"}})"),
            Answers{"null"});
  ASSERT_EQ(h.notifier.shown.size(), 3u);
  EXPECT_EQ(h.notifier.shown[0],
            std::pair(QStringLiteral("Новое сообщение"), QStringLiteral("Привет")));
  EXPECT_EQ(h.notifier.shown[1], std::pair(QStringLiteral("Только заголовок"), QString()));
  EXPECT_EQ(h.notifier.shown[2].second, QString());

  h.notifier.failure = "no notification server";
  EXPECT_EQ(h.call("plugin:notification|notify", R"({"options":{"title":"t","body":"b"}})"),
            Answers{"error: no notification server"});
}

TEST(Dispatcher, RefusesBadNotifyArguments) {
  Harness h;
  for (const char* args :
       {R"({})", R"({"options":null})", R"({"options":"t"})", R"({"options":{"body":"b"}})",
        R"({"options":{"title":5}})", R"({"options":{"title":"t","body":{}}})"}) {
    const auto answers = h.call("plugin:notification|notify", args);
    ASSERT_EQ(answers.size(), 1u) << args;
    EXPECT_TRUE(
        answers[0].starts_with("error: invalid arguments for command "
                               "\"plugin:notification|notify\""))
        << args << " -> " << answers[0];
  }
  EXPECT_TRUE(h.notifier.shown.empty());
}

TEST(Dispatcher, RefusesMalformedJsonWithoutCrashing) {
  Harness h;
  const QString deep = QString("[").repeated(100000) + QString("]").repeated(100000);
  for (const QString& args : {QString("{"), QString("[]"), QString("1"), QString("null"),
                              QString("\"x\""), QString("{\"options\":"), QString("\xff\xfe"),
                              QString(100000, QChar('{')), deep, QString("{\"a\":1}garbage")}) {
    const auto answers = h.call("plugin:notification|notify", args);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("error: ")) << answers[0];
  }
  const auto badOptions = h.call("plugin:notification|is_permission_granted", "{}", kMain, "[1]");
  EXPECT_EQ(badOptions, Answers{"error: call options must be a JSON object"});
  EXPECT_EQ(h.call(""), Answers{"error: command \"\" is not allowed on window \"main\""});
  EXPECT_TRUE(h.notifier.shown.empty());
}

TEST(Dispatcher, RefusesUngrantedAndUnavailableCommands) {
  Harness h;
  EXPECT_EQ(h.call("plugin:process|exit"),
            Answers{"error: command \"plugin:process|exit\" is not allowed on window \"main\""});
  EXPECT_EQ(
      h.call("plugin:notification|notify", R"({"options":{"title":"t"}})", Caller{"other", true}),
      Answers{"error: command \"plugin:notification|notify\" is not allowed on window "
              "\"other\""});
  EXPECT_EQ(h.call("plugin:updater|check"),
            Answers{"error: command \"plugin:updater|check\" is not available in this build"});
  EXPECT_EQ(h.call("plugin:process|restart", "{}", Caller{"main", false}).size(), 1u);
  EXPECT_EQ(h.restarts, 0);
  EXPECT_TRUE(h.notifier.shown.empty());
}

TEST(Dispatcher, RestartNeverAnswers) {
  Harness h;
  EXPECT_TRUE(h.call("plugin:process|restart").empty());
  EXPECT_EQ(h.restarts, 1);
}

TEST(Dispatcher, ClosesResourcesById) {
  Harness h;
  const auto rid = h.resources.add(std::make_shared<int>(7));
  const auto other = h.resources.add(std::make_shared<int>(8));
  EXPECT_NE(rid, other);
  const auto args = QString(R"({"rid":%1})").arg(rid);
  EXPECT_EQ(h.call("plugin:resources|close", args), Answers{"null"});
  EXPECT_EQ(h.call("plugin:resources|close", args),
            Answers{"error: resource id " + std::to_string(rid) + " not found"});
  EXPECT_EQ(h.resources.size(), 1u);
  for (const char* bad : {R"({})", R"({"rid":"1"})", R"({"rid":-1})", R"({"rid":1.5})",
                          R"({"rid":1e20})", R"({"rid":null})"}) {
    const auto answers = h.call("plugin:resources|close", bad);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("error: invalid arguments")) << bad;
  }
  EXPECT_EQ(h.resources.size(), 1u);
}

TEST(Channel, NumbersMessagesInSendingOrder) {
  std::vector<std::tuple<qint64, qint64, QString>> sent;
  Channel channel(4, [&](qint64 id, qint64 index, const QJsonValue& payload) {
    sent.emplace_back(id, index, toJsonText(payload));
  });
  channel.send(QJsonObject{{"event", "Started"}});
  channel.send(QJsonObject{{"event", "Finished"}});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], std::make_tuple(qint64{4}, qint64{0}, QString(R"({"event":"Started"})")));
  EXPECT_EQ(sent[1], std::make_tuple(qint64{4}, qint64{1}, QString(R"({"event":"Finished"})")));

  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", 3}}), 3);
  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", "3"}}), std::nullopt);
  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", -1}}), std::nullopt);
  EXPECT_EQ(channelReference(QJsonValue(3)), std::nullopt);
}

}  // namespace
}  // namespace ostrel::bridge
