/*
 * Tests the bridge between the page and the host. Permissions decides which command strings a
 * window may call. Dispatcher parses a command's JSON arguments, runs it against the notifier, the
 * resource table, the restart hook and an optional updater, and answers through a callback with
 * either a JSON value or an error text. Harness builds a dispatcher over fakes and collects each
 * answer as text, so a test can count answers: none means the command never answered, and one is
 * the usual case. UpdaterHarness adds a FakeUpdater that holds download and install callbacks so a
 * test can finish them later. The resource ids handed out by check and download tie the separate
 * updater steps together.
 */
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>

#include "bridge/dispatcher.hpp"

namespace ostrel::bridge {
namespace {

// The caller every harness call uses by default: the main window, with the flag set to true that
// every granted call in these tests carries.
const Caller kMain{"main", true};

// Grants match the whole command string exactly. The refused cases show there is no prefix match,
// no case folding, no trimming of spaces and no plugin-wide wildcard, so a near miss such as a
// longer plugin name or an empty command part fails. Every refusal carries the same error text,
// naming the command and the window.
TEST(Permissions, MainWindowGetsExactlyItsGrants) {
  const auto permissions = Permissions::mainWindow();
  for (const char* granted :
       {"plugin:notification|is_permission_granted", "plugin:notification|request_permission",
        "plugin:notification|notify", "plugin:notification|cancel", "plugin:updater|check",
        "plugin:updater|download", "plugin:updater|install", "plugin:updater|download_and_install",
        "plugin:process|restart", "plugin:resources|close"}) {
    // Streaming the command into the expectation names the grant that failed, since the loop
    // otherwise reports only a line.
    EXPECT_TRUE(permissions.check(kMain, granted)) << granted;
  }
  for (const char* refused : {"plugin:process|exit", "plugin:updater|other", "plugin:notification|",
                              "plugin:notification", "plugin:notificationx|notify",
                              "plugin:window|close", "plugin:window|set_size", "plugin:shell|open",
                              "", "|", "PLUGIN:PROCESS|RESTART", "plugin:process|restart "}) {
    const auto result = permissions.check(kMain, refused);
    // This is an assertion rather than an expectation, so that error() is never read from a result
    // that succeeded.
    ASSERT_FALSE(result) << refused;
    EXPECT_EQ(result.error(),
              "command \"" + std::string(refused) + "\" is not allowed on window \"main\"");
  }
}

TEST(Permissions, OtherWindowsAndForeignDocumentsGetNothing) {
  const auto permissions = Permissions::mainWindow();
  // The command is granted on main, so only the window label decides the refusal, and the error
  // text names the label that was given.
  const auto otherWindow = permissions.check({"settings", true}, "plugin:notification|notify");
  ASSERT_FALSE(otherWindow);
  EXPECT_EQ(otherWindow.error(),
            "command \"plugin:notification|notify\" is not allowed on window \"settings\"");
  // An empty window label gets nothing, not even commands that main may call.
  EXPECT_FALSE(permissions.check({"", true}, "plugin:notification|notify"));
  // A caller whose second field is false is refused even when its label is "main".
  EXPECT_FALSE(permissions.check({"main", false}, "plugin:notification|notify"));
}

// Records each title and body before answering, so a test can count how many calls reached the
// platform. Setting `failure` makes every later notify answer with that error text.
struct FakeNotifier : Notifier {
  std::vector<std::pair<QString, QString>> shown;
  std::optional<std::string> failure;
  void notify(const QString& title, const QString& body,
              std::function<void(Result<bool>)> done) override {
    shown.emplace_back(title, body);
    if (failure) {
      // The callback runs before notify returns. Harness::call relies on this to see the answer
      // before it returns its list.
      done(Error{*failure});
    } else {
      done(true);
    }
  }
};

// Wraps a dispatcher over a fake notifier, a real ResourceTable and a restart hook that only
// counts its runs.
struct Harness {
  FakeNotifier notifier;
  ResourceTable resources;
  int restarts = 0;
  // This member is declared after notifier and resources, because members are constructed in
  // declaration order and it is given both of them.
  Dispatcher dispatcher{Permissions::mainWindow(), {notifier, resources, [this] { ++restarts; }}};

  // The answers given, as JSON text or "error: ...".
  std::vector<std::string> call(const QString& command, const QString& args = {},
                                const Caller& caller = kMain, const QString& options = {}) {
    // Collects only the answers given before invoke returns. The callback captures this local by
    // reference, so a command that answers later is seen here as no answer at all.
    std::vector<std::string> answers;
    dispatcher.invoke(caller, command, args, options, [&](Answer answer) {
      // A success is rendered as compact JSON text, for example true as "true" and a null result
      // as "null". A failure is rendered as its message with "error: " in front.
      answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                               : "error: " + answer.error());
    });
    return answers;
  }
};

using Answers = std::vector<std::string>;

TEST(Dispatcher, AnswersTheNotificationPermissionCommands) {
  Harness h;
  // is_permission_granted needs no arguments and answers true. request_permission answers the JSON
  // string "granted".
  EXPECT_EQ(h.call("plugin:notification|is_permission_granted"), Answers{"true"});
  EXPECT_EQ(h.call("plugin:notification|request_permission", "{}"), Answers{"\"granted\""});
}

TEST(Dispatcher, NotifyPassesTitleAndBodyToThePlatform) {
  Harness h;
  // A successful notify answers null, and the non-ASCII title and body reach the notifier
  // unchanged.
  EXPECT_EQ(h.call("plugin:notification|notify",
                   R"({"options":{"title":"Новое сообщение","body":"Привет"}})"),
            Answers{"null"});
  EXPECT_EQ(
      h.call("plugin:notification|notify", R"({"options":{"title":"Только заголовок","body":""}})"),
      Answers{"null"});
  // A missing body is accepted, like an empty one.
  EXPECT_EQ(h.call("plugin:notification|notify", R"({"options":{"title":"Без тела"}})"),
            Answers{"null"});
  ASSERT_EQ(h.notifier.shown.size(), 3u);
  EXPECT_EQ(h.notifier.shown[0],
            std::pair(QStringLiteral("Новое сообщение"), QStringLiteral("Привет")));
  // The empty body arrives comparing equal to an empty QString, the same as the missing body
  // checked next.
  EXPECT_EQ(h.notifier.shown[1], std::pair(QStringLiteral("Только заголовок"), QString()));
  EXPECT_EQ(h.notifier.shown[2].second, QString());

  // Once the fake fails, the platform's message reaches the page as the answer's error text.
  h.notifier.failure = "no notification server";
  EXPECT_EQ(h.call("plugin:notification|notify", R"({"options":{"title":"t","body":"b"}})"),
            Answers{"error: no notification server"});
}

TEST(Dispatcher, RefusesBadNotifyArguments) {
  Harness h;
  // Each case is refused before the notifier is called: options missing, null or not an object; no
  // title; a title that is not a string; or a body that is present but not a string.
  for (const char* args :
       {R"({})", R"({"options":null})", R"({"options":"t"})", R"({"options":{"body":"b"}})",
        R"({"options":{"title":5}})", R"({"options":{"title":"t","body":{}}})"}) {
    const auto answers = h.call("plugin:notification|notify", args);
    // Exactly one answer is expected: a refusal must still answer once, and only once.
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
  // Well-formed JSON nested 100000 arrays deep, so the parser's depth handling is exercised and
  // must fail cleanly rather than overflow.
  const QString deep = QString("[").repeated(100000) + QString("]").repeated(100000);
  // The cases are truncated or non-object JSON, raw non-text characters, 100000 unclosed braces,
  // the deep nesting above, and trailing text after a valid object. Each must produce exactly one
  // error answer.
  for (const QString& args : {QString("{"), QString("[]"), QString("1"), QString("null"),
                              QString("\"x\""), QString("{\"options\":"), QString("\xff\xfe"),
                              QString(100000, QChar('{')), deep, QString("{\"a\":1}garbage")}) {
    const auto answers = h.call("plugin:notification|notify", args);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("error: ")) << answers[0];
  }
  // The fourth argument, the call options, must be a JSON object. It is refused even for a command
  // that reads no arguments, with its own error text.
  const auto badOptions = h.call("plugin:notification|is_permission_granted", "{}", kMain, "[1]");
  EXPECT_EQ(badOptions, Answers{"error: call options must be a JSON object"});
  // An empty command goes through the permission check like any other and is refused by name.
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
  // Check is granted on main, but this harness has no updater, so the answer is "not available in
  // this build" rather than a permission refusal.
  EXPECT_EQ(h.call("plugin:updater|check"),
            Answers{"error: command \"plugin:updater|check\" is not available in this build"});
  // A restart from a caller whose flag is false gets one answer, the refusal, and the hook does
  // not run.
  EXPECT_EQ(h.call("plugin:process|restart", "{}", Caller{"main", false}).size(), 1u);
  EXPECT_EQ(h.restarts, 0);
  EXPECT_TRUE(h.notifier.shown.empty());
}

TEST(Dispatcher, RestartNeverAnswers) {
  Harness h;
  // Restart runs the hook and never calls back, so the list of answers is empty.
  EXPECT_TRUE(h.call("plugin:process|restart").empty());
  EXPECT_EQ(h.restarts, 1);
}

TEST(Dispatcher, ClosesResourcesById) {
  Harness h;
  // Each add returns its own id, and both entries stay in the table until they are closed.
  const auto rid = h.resources.add(std::make_shared<int>(7));
  const auto other = h.resources.add(std::make_shared<int>(8));
  EXPECT_NE(rid, other);
  const auto args = QString(R"({"rid":%1})").arg(rid);
  EXPECT_EQ(h.call("plugin:resources|close", args), Answers{"null"});
  // Closing the same id again fails with "not found", and the other entry is left alone.
  EXPECT_EQ(h.call("plugin:resources|close", args),
            Answers{"error: resource id " + std::to_string(rid) + " not found"});
  EXPECT_EQ(h.resources.size(), 1u);
  // The rid must be a non-negative integral number. A missing rid, a string, a negative number, a
  // fraction, 1e20 (beyond the integer range) and null are each refused as invalid arguments.
  for (const char* bad : {R"({})", R"({"rid":"1"})", R"({"rid":-1})", R"({"rid":1.5})",
                          R"({"rid":1e20})", R"({"rid":null})"}) {
    const auto answers = h.call("plugin:resources|close", bad);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(answers[0].starts_with("error: invalid arguments")) << bad;
  }
  // No refused close removed anything from the table.
  EXPECT_EQ(h.resources.size(), 1u);
}

// Answers checks with what it was given; downloads by calling back later;
// installs with `installResult`.
struct FakeUpdater : updater::Updater {
  // Starts as success with no update, which check answers as JSON null.
  Result<std::optional<updater::Update>> found = std::optional<updater::Update>{};
  std::vector<updater::CheckOptions> checks;
  // The done callbacks are parked here, so a test decides when, and with what result, a download
  // or install finishes.
  std::vector<std::pair<std::string, InstallDone>> installs;    // version, done
  std::vector<std::pair<std::string, DownloadDone>> downloads;  // version, done
  std::vector<std::pair<std::string, std::string>> installed;   // version, bytes
  Result<bool> installResult = true;
  // Check answers before it returns and records the options it was given, so a test can inspect
  // how the dispatcher parsed them.
  void check(const updater::CheckOptions& options, CheckDone done) override {
    checks.push_back(options);
    done(found);
  }
  void download(const updater::Update& update, EventSink onEvent, DownloadDone done) override {
    // Download reports only Started, with no length, and then waits for the test to call the
    // parked callback.
    if (onEvent) onEvent({updater::DownloadEvent::Kind::Started, std::nullopt});
    downloads.emplace_back(update.release.version.text(), std::move(done));
  }
  // Install answers before it returns. It records the version and bytes first, so refused installs
  // are recorded too.
  Result<bool> install(const updater::Update& update, std::string_view package) override {
    installed.emplace_back(update.release.version.text(), package);
    return installResult;
  }
  // Reports a 10-byte start, one 10-byte chunk and the finish, and then parks the done callback.
  void downloadAndInstall(const updater::Update& update, EventSink onEvent,
                          InstallDone done) override {
    if (onEvent) {
      onEvent({updater::DownloadEvent::Kind::Started, 10});
      onEvent({updater::DownloadEvent::Kind::Progress, 10});
      onEvent({updater::DownloadEvent::Kind::Finished, std::nullopt});
    }
    installs.emplace_back(update.release.version.text(), std::move(done));
  }
};

// Adds a second dispatcher, `withUpdater`, that is given the fake updater and a channel sink. The
// base harness's dispatcher stays without an updater.
struct UpdaterHarness : Harness {
  FakeUpdater updater;
  std::vector<std::string> channelMessages;
  Dispatcher withUpdater{Permissions::mainWindow(),
                         {notifier, resources, [this] { ++restarts; }, &updater,
                          [this](qint64 id, qint64 index, const QJsonValue& payload) {
                            // Each channel message is recorded as "id#index payload", for example
                            // "7#0 {...}" for the first message on channel 7.
                            channelMessages.push_back(std::to_string(id) + "#" +
                                                      std::to_string(index) + " " +
                                                      toJsonText(payload).toStdString());
                          }}};
  // Unlike the base harness's call, this one always uses the main caller and empty options, and it
  // goes to `withUpdater`.
  std::vector<std::string> call(const QString& command, const QString& args = {}) {
    std::vector<std::string> answers;
    withUpdater.invoke(kMain, command, args, {}, [&](Answer answer) {
      answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                               : "error: " + answer.error());
    });
    return answers;
  }
};

// An update from "0.1.0" to version 0.1.1, with notes, a date, a package address, a signature and
// the raw release JSON, in that order in the Release.
updater::Update update011() {
  updater::Release release{updater::parseVersion("0.1.1").value(),
                           "Исправления",
                           "2026-05-01T12:00:00Z",
                           "http://localhost:4000/p.tar.gz",
                           "c2ln",
                           R"({"version":"0.1.1","notes":"Исправления"})"};
  return {"0.1.0", release};
}

TEST(Dispatcher, CheckAnswersNothingOrAnUpdateRecord) {
  UpdaterHarness h;
  // With no update found, check answers null and adds no resource.
  EXPECT_EQ(h.call("plugin:updater|check"), Answers{"null"});
  h.updater.found = Error{"the update server answered with status 500"};
  EXPECT_EQ(h.call("plugin:updater|check", "{}"),
            Answers{"error: the update server answered with status 500"});
  // A found update is stored in the resource table, and the answer's record carries its rid next
  // to the release's fields.
  h.updater.found = std::optional<updater::Update>{update011()};
  const auto answers = h.call("plugin:updater|check");
  ASSERT_EQ(answers.size(), 1u);
  const auto record = QJsonDocument::fromJson(QByteArray::fromStdString(answers[0])).object();
  const auto rid = record.value("rid").toInt();
  EXPECT_GT(rid, 0);
  EXPECT_EQ(record.value("currentVersion").toString(), "0.1.0");
  EXPECT_EQ(record.value("version").toString(), "0.1.1");
  EXPECT_EQ(record.value("date").toString(), "2026-05-01T12:00:00Z");
  EXPECT_EQ(record.value("body").toString(), "Исправления");
  // rawJson is answered as a parsed JSON object, not as text.
  EXPECT_EQ(record.value("rawJson").toObject().value("version").toString(), "0.1.1");
  EXPECT_EQ(h.resources.size(), 1u);
  // The page releases an update it does not install.
  EXPECT_EQ(h.call("plugin:resources|close", QString(R"({"rid":%1})").arg(rid)), Answers{"null"});
  EXPECT_EQ(h.resources.size(), 0u);
}

TEST(Dispatcher, CheckTakesItsOptionsAndRefusesOthers) {
  UpdaterHarness h;
  // Headers must be an object of strings, timeout a positive number of milliseconds, and target a
  // string. All three are passed on in CheckOptions.
  EXPECT_EQ(h.call("plugin:updater|check",
                   R"({"headers":{"x-a":"1"},"timeout":5000,"target":"linux-x86_64"})"),
            Answers{"null"});
  ASSERT_EQ(h.updater.checks.size(), 1u);
  EXPECT_EQ(h.updater.checks[0].headers.at("x-a"), "1");
  EXPECT_EQ(h.updater.checks[0].timeoutMs, 5000);
  EXPECT_EQ(h.updater.checks[0].target, "linux-x86_64");
  // An array of headers, a non-string header value, a string or zero timeout, a non-string target
  // and the unknown keys proxy and allowDowngrades are each refused.
  for (const char* bad :
       {R"({"headers":[]})", R"({"headers":{"a":1}})", R"({"timeout":"5"})", R"({"timeout":0})",
        R"({"target":1})", R"({"proxy":"http://p"})", R"({"allowDowngrades":true})"}) {
    const auto answers = h.call("plugin:updater|check", bad);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_TRUE(
        answers[0].starts_with("error: invalid arguments for command "
                               "\"plugin:updater|check\""))
        << bad << " -> " << answers[0];
  }
  // Only the first, valid call reached the updater.
  EXPECT_EQ(h.updater.checks.size(), 1u);
}

TEST(Dispatcher, DownloadAndInstallReportsProgressAndTheOutcome) {
  UpdaterHarness h;
  h.updater.found = std::optional<updater::Update>{update011()};
  const auto record =
      QJsonDocument::fromJson(QByteArray::fromStdString(h.call("plugin:updater|check").at(0)))
          .object();
  const auto rid = record.value("rid").toInt();

  std::vector<std::string> answers;
  // The onEvent argument names channel 7. The dispatcher turns each download event into a numbered
  // message on that channel.
  h.withUpdater.invoke(kMain, "plugin:updater|download_and_install",
                       QString(R"({"rid":%1,"onEvent":{"__ostrelChannel":7}})").arg(rid), {},
                       [&](Answer answer) {
                         answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                                                  : "error: " + answer.error());
                       });
  // Indexes count from 0 per channel. Started carries contentLength, Progress carries chunkLength,
  // and Finished carries no data.
  EXPECT_EQ(h.channelMessages, (Answers{R"(7#0 {"data":{"contentLength":10},"event":"Started"})",
                                        R"(7#1 {"data":{"chunkLength":10},"event":"Progress"})",
                                        R"(7#2 {"event":"Finished"})"}));
  ASSERT_EQ(h.updater.installs.size(), 1u);
  EXPECT_EQ(h.updater.installs[0].first, "0.1.1");
  // The command stays unanswered until the install's done callback runs.
  EXPECT_TRUE(answers.empty());  // the answer waits for the install
  // The install's error text becomes the answer's error text.
  h.updater.installs[0].second(Error{"the update's signature is not valid"});
  EXPECT_EQ(answers, Answers{"error: the update's signature is not valid"});

  // Without a channel, and after the page closed its handle meanwhile.
  answers.clear();
  h.withUpdater.invoke(kMain, "plugin:updater|download_and_install",
                       QString(R"({"rid":%1})").arg(rid), {}, [&](Answer answer) {
                         answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                                                  : "error: " + answer.error());
                       });
  // Closing the update while the install is still pending does not stop that install's answer from
  // arriving.
  EXPECT_EQ(h.call("plugin:resources|close", QString(R"({"rid":%1})").arg(rid)), Answers{"null"});
  h.updater.installs[1].second(true);
  EXPECT_EQ(answers, Answers{"null"});
  // The second call named no channel, so no further messages were sent.
  EXPECT_EQ(h.channelMessages.size(), 3u);

  // Once closed, the id no longer holds an update, and the refusal reads "is not an update".
  EXPECT_EQ(h.call("plugin:updater|download_and_install", QString(R"({"rid":%1})").arg(rid)),
            Answers{"error: resource id " + std::to_string(rid) + " is not an update"});
  const auto other = h.resources.add(std::make_shared<int>(1));
  // An id that holds something other than an update gets the same refusal.
  EXPECT_EQ(h.call("plugin:updater|download_and_install", QString(R"({"rid":%1})").arg(other)),
            Answers{"error: resource id " + std::to_string(other) + " is not an update"});
  EXPECT_EQ(h.call("plugin:updater|download_and_install", R"({"rid":"x"})").at(0).substr(0, 25),
            "error: invalid arguments ");
  // None of the refusals reached the updater.
  EXPECT_EQ(h.updater.installs.size(), 2u);
}

TEST(Dispatcher, DownloadsAndInstallsInSeparateSteps) {
  UpdaterHarness h;
  h.updater.found = std::optional<updater::Update>{update011()};
  const auto rid =
      QJsonDocument::fromJson(QByteArray::fromStdString(h.call("plugin:updater|check").at(0)))
          .object()
          .value("rid")
          .toInt();
  std::vector<std::string> answers;
  const auto collect = [&](Answer answer) {
    answers.push_back(answer ? toJsonText(answer.value()).toStdString()
                             : "error: " + answer.error());
  };

  // A failed download leaves no handle behind.
  h.withUpdater.invoke(kMain, "plugin:updater|download",
                       QString(R"({"rid":%1,"onEvent":{"__ostrelChannel":2}})").arg(rid), {},
                       collect);
  // The fake starts without a length, so contentLength is sent as JSON null.
  EXPECT_EQ(h.channelMessages, Answers{R"(2#0 {"data":{"contentLength":null},"event":"Started"})"});
  EXPECT_TRUE(answers.empty());  // the answer waits for the download
  // A failed download adds no resource: the table still holds only the update.
  h.updater.downloads.at(0).second(Error{"the download is larger than 10 bytes"});
  EXPECT_EQ(answers, Answers{"error: the download is larger than 10 bytes"});
  EXPECT_EQ(h.resources.size(), 1u);

  answers.clear();
  h.withUpdater.invoke(kMain, "plugin:updater|download", QString(R"({"rid":%1})").arg(rid), {},
                       collect);
  // A successful download answers with a new resource id, as a JSON number, that holds the bytes.
  h.updater.downloads.at(1).second(std::string("package"));
  ASSERT_EQ(answers.size(), 1u);
  const auto bytesRid = std::stoi(answers[0]);
  EXPECT_EQ(h.resources.size(), 2u);
  const auto install = [&](int update, int bytes) {
    return h.call("plugin:updater|install",
                  QString(R"({"updateRid":%1,"bytesRid":%2})").arg(update).arg(bytes));
  };

  // Each case must be refused before the installer is called: a missing id, an update id where
  // bytes are expected, and a bytes id where an update is expected.
  const struct {
    QString args;
    std::string answer;
  } refused[] = {
      {QString(R"({"updateRid":%1})").arg(rid),
       "error: invalid arguments for command \"plugin:updater|install\": bytesRid must be a "
       "resource id"},
      {QString(R"({"bytesRid":%1})").arg(bytesRid),
       "error: invalid arguments for command \"plugin:updater|install\": updateRid must be a "
       "resource id"},
      {QString(R"({"updateRid":%1,"bytesRid":%1})").arg(rid),
       "error: resource id " + std::to_string(rid) + " is not a downloaded update"},
      {QString(R"({"updateRid":%1,"bytesRid":%1})").arg(bytesRid),
       "error: resource id " + std::to_string(bytesRid) + " is not an update"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(h.call("plugin:updater|install", c.args), Answers{c.answer}) << c.args.toStdString();
  }
  EXPECT_TRUE(h.updater.installed.empty());

  // A refused install keeps the bytes; an install that succeeds releases them.
  h.updater.installResult = Error{"the update's signature is not valid: wrong key"};
  EXPECT_EQ(install(rid, bytesRid),
            Answers{"error: the update's signature is not valid: wrong key"});
  EXPECT_EQ(h.resources.size(), 2u);
  h.updater.installResult = true;
  // A successful install releases the bytes but keeps the update.
  EXPECT_EQ(install(rid, bytesRid), Answers{"null"});
  // Both attempts are recorded, because the fake records before it returns its result.
  EXPECT_EQ(h.updater.installed, (std::vector<std::pair<std::string, std::string>>{
                                     {"0.1.1", "package"}, {"0.1.1", "package"}}));
  EXPECT_EQ(h.resources.size(), 1u);
  // The bytes id is gone after the successful install, so it is now refused as not a downloaded
  // update.
  EXPECT_EQ(install(rid, bytesRid), Answers{"error: resource id " + std::to_string(bytesRid) +
                                            " is not a downloaded update"});
  // Installing does not trigger the restart hook.
  EXPECT_EQ(h.restarts, 0);
}

TEST(Channel, NumbersMessagesInSendingOrder) {
  std::vector<std::tuple<qint64, qint64, QString>> sent;
  // Channel 4 sends each payload through the sink with the channel's id and a running index.
  Channel channel(4, [&](qint64 id, qint64 index, const QJsonValue& payload) {
    sent.emplace_back(id, index, toJsonText(payload));
  });
  channel.send(QJsonObject{{"event", "Started"}});
  channel.send(QJsonObject{{"event", "Finished"}});
  ASSERT_EQ(sent.size(), 2u);
  // The first message gets index 0 and the next one index 1, in the order they were sent.
  EXPECT_EQ(sent[0], std::make_tuple(qint64{4}, qint64{0}, QString(R"({"event":"Started"})")));
  EXPECT_EQ(sent[1], std::make_tuple(qint64{4}, qint64{1}, QString(R"({"event":"Finished"})")));

  // A reference is an object whose __ostrelChannel is a non-negative integer. A string, a negative
  // number or a value that is not an object gives nullopt.
  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", 3}}), 3);
  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", "3"}}), std::nullopt);
  EXPECT_EQ(channelReference(QJsonObject{{"__ostrelChannel", -1}}), std::nullopt);
  EXPECT_EQ(channelReference(QJsonValue(3)), std::nullopt);
}

}  // namespace
}  // namespace ostrel::bridge
