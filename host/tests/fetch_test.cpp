// The updater over real HTTP: a local server answers with canned responses.
#include "updater/fetch.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <fstream>
#include <sstream>

namespace ostrel::updater {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(OSTREL_UPDATER_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Encodes raw bytes as base64 text, the form the release records and the signature fields use.
QByteArray base64(const std::string& bytes) { return QByteArray::fromStdString(bytes).toBase64(); }

// Answers each request by its path from a table of raw responses; a missing
// entry is never answered (a server that hangs).
class Server {
 public:
  // Listens on the loopback address at a port the system chooses, which origin() reports.
  Server() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost));
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
      while (auto* socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
          // Bytes are collected per socket until the blank line that ends the request head. The
          // path is the second space-separated token of the request line.
          buffer_[socket] += socket->readAll();
          const auto& text = buffer_[socket];
          if (!text.contains("\r\n\r\n")) return;
          const auto path = text.split(' ').value(1);
          requests.push_back(path.toStdString());
          buffer_.erase(socket);
          // Only paths in the table are answered. Any other socket is left open and silent, which
          // the timeout test relies on.
          if (const auto found = responses.find(path.toStdString()); found != responses.end()) {
            socket->write(found->second);
            // Disconnecting after the write ends the response body, matching the Connection: close
            // header.
            socket->disconnectFromHost();
          }
        });
      }
    });
  }
  QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }

  std::map<std::string, QByteArray> responses;
  std::vector<std::string> requests;

 private:
  QTcpServer server_;
  std::map<QTcpSocket*, QByteArray> buffer_;
};

QByteArray response(const QByteArray& status, const QByteArray& body,
                    const QByteArray& headers = {}) {
  // Adds a Content-Length from the body unless the given headers supply one. This is how /short
  // can announce more bytes than it sends.
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + headers +
         (headers.contains("Content-Length")
              ? QByteArray()
              : "Content-Length: " + QByteArray::number(body.size()) + "\r\n") +
         "\r\n" + body;
}

struct FakeInstaller : Installer {
  bool installable = true;
  std::vector<std::pair<std::string, std::string>> installed;  // version, bytes
  std::string_view kind() const override { return "tarball"; }
  bool canInstall() const override { return installable; }
  // Records the version and bytes and returns a fixed path, which relaunchProgram reports
  // afterwards.
  Result<std::filesystem::path> install(std::string_view package,
                                        std::string_view version) override {
    installed.emplace_back(version, package);
    return std::filesystem::path("/home/u/.local/share/ostrel/current/bin/ostrel");
  }
};

class Fetch : public ::testing::Test {
 protected:
  Server server;
  FakeInstaller* installer = nullptr;
  std::unique_ptr<NetworkUpdater> updater;

  // Fills in only the settings a test left empty or zero, so each test can override some of them.
  // The default cap is 1 << 20, that is 1048576 bytes.
  void make(UpdaterSettings settings = {}) {
    if (settings.apiOrigin.isEmpty()) settings.apiOrigin = server.origin();
    if (settings.endpointTemplate.isEmpty()) {
      settings.endpointTemplate = "/v1/releases/velkan/{{target}}/{{arch}}/{{current_version}}";
    }
    if (settings.currentVersion.isEmpty()) settings.currentVersion = "0.1.0";
    if (settings.maxDownloadBytes == 0) settings.maxDownloadBytes = 1 << 20;
    auto fake = std::make_unique<FakeInstaller>();
    // The raw pointer is kept before ownership moves into the updater. It stays valid until the
    // next make replaces both.
    installer = fake.get();
    updater = std::make_unique<NetworkUpdater>(std::move(settings), std::move(fake));
  }
  void makeWithKey(UpdaterSettings settings = {}) {
    // The key is the fixture's text, base64-encoded.
    settings.publicKey = QString::fromStdString(fixture("test.pub")).toUtf8().toBase64();
    make(std::move(settings));
  }

  // The address the default template gives for target linux, this build's architecture and current
  // version 0.1.0.
  const std::string endpoint = "/v1/releases/velkan/linux/" + std::string(buildArch()) + "/0.1.0";

  QByteArray record(const QString& url, const std::string& signatureFile) {
    return R"({"version":"0.1.1","url":")" + url.toUtf8() + R"(","signature":")" +
           base64(fixture(signatureFile)) + R"("})";
  }

  // The check's outcome: "none", "error: ..." or the update's version.
  std::string check(CheckOptions options = {}) {
    // Set inside the callback, which may run before check returns.
    std::optional<std::string> outcome;
    QEventLoop loop;
    updater->check(options, [&](Result<std::optional<Update>> found) {
      outcome = !found           ? "error: " + found.error()
                : !found.value() ? "none"
                                 : found.value()->release.version.text();
      loop.quit();
    });
    // A quit() before exec() would not stop a later exec(), so the loop runs only while no outcome
    // has arrived. It is bounded at 10 seconds, and a silent updater yields "no answer".
    if (!outcome) {
      QTimer::singleShot(10000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return outcome.value_or("no answer");
  }

  // A 0.1.0 to 0.1.1 update with empty notes, no date, the given package address and the base64 of
  // a signature fixture.
  static Update update011(const QString& url, const std::string& signatureFile) {
    return {"0.1.0",
            {parseVersion("0.1.1").value(), "", std::nullopt, url.toStdString(),
             base64(fixture(signatureFile)).toStdString(), "{}"}};
  }

  // The downloaded bytes, or "error: ...".
  std::string download(const QString& url) {
    std::optional<std::string> outcome;
    QEventLoop loop;
    updater->download(update011(url, "payload.bin.minisig"), {}, [&](Result<std::string> bytes) {
      outcome = bytes ? bytes.value() : "error: " + bytes.error();
      loop.quit();
    });
    if (!outcome) {
      QTimer::singleShot(10000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return outcome.value_or("no answer");
  }

  std::vector<std::string> events;
  std::string install(const QString& url, const std::string& signatureFile) {
    Update update{"0.1.0",
                  {parseVersion("0.1.1").value(), "", std::nullopt, url.toStdString(),
                   base64(fixture(signatureFile)).toStdString(), "{}"}};
    std::optional<std::string> outcome;
    QEventLoop loop;
    updater->downloadAndInstall(
        update,
        [&](const DownloadEvent& e) {
          // Maps each event kind to a name by its position in the enum: Started, Progress,
          // Finished.
          static const char* kNames[] = {"Started", "Progress", "Finished"};
          // A length is appended only when the event carries one, for example "Progress 512".
          events.push_back(std::string(kNames[static_cast<int>(e.kind)]) +
                           (e.length ? " " + std::to_string(*e.length) : ""));
        },
        [&](Result<bool> done) {
          outcome = done ? "installed" : "error: " + done.error();
          loop.quit();
        });
    if (!outcome) {
      QTimer::singleShot(10000, &loop, &QEventLoop::quit);
      loop.exec();
    }
    return outcome.value_or("no answer");
  }
};

TEST_F(Fetch, ChecksNothingWhenOffOrInstalledBySystem) {
  // With no public key set, check answers "none".
  make();  // no key compiled in
  EXPECT_EQ(check(), "none");
  makeWithKey();
  // With a key, an installer that cannot install also gives "none", and no request is made either
  // way.
  installer->installable = false;
  EXPECT_EQ(check(), "none");
  EXPECT_TRUE(server.requests.empty());
}

TEST_F(Fetch, ReadsTheEndpointsAnswers) {
  makeWithKey();
  const auto package = server.origin() + "/p.tar.gz";
  const struct {
    const char* name;
    QByteArray answer;
    std::string expected;
  } cases[] = {
      {"no release", response("204 No Content", ""), "none"},
      {"a release", response("200 OK", record(package, "payload.bin.minisig")), "0.1.1"},
      {"a package elsewhere",
       response("200 OK", record("http://example.com/p", "payload.bin.minisig")),
       "error: update address http://example.com/p is not on the API origin"},
      {"server error", response("500 Internal Server Error", "{}"),
       "error: the update server answered with status 500"},
      {"redirect on the origin", response("302 Found", "", "Location: /moved\r\n"), "0.1.1"},
      {"redirect elsewhere", response("302 Found", "", "Location: http://localhost:1/x\r\n"),
       "error: redirect refused: update address http://localhost:1/x is not on the API origin"},
  };
  server.responses["/moved"] = response("200 OK", record(package, "payload.bin.minisig"));
  // The cases run in order against the same endpoint entry, which each case replaces.
  for (const auto& c : cases) {
    server.responses[endpoint] = c.answer;
    EXPECT_EQ(check(), c.expected) << c.name;
  }
  // The first request went to the filled-in endpoint path.
  EXPECT_EQ(server.requests.front(), endpoint);
}

TEST_F(Fetch, GivesUpOnASilentServer) {
  makeWithKey();
  CheckOptions options;
  // The endpoint has no table entry, so the server never answers and the 300 ms timeout decides.
  options.timeoutMs = 300;
  EXPECT_EQ(check(options), "error: the update server did not answer in time");
}

TEST_F(Fetch, ReleaseBuildsUseHttpsOnly) {
  UpdaterSettings settings;
  settings.httpsOnly = true;
  makeWithKey(settings);
  // The http origin is refused before any request is sent.
  EXPECT_EQ(check().substr(0, 28), "error: update address http:/");
  EXPECT_TRUE(server.requests.empty());
}

TEST_F(Fetch, InstallsOnlyAVerifiedDownloadOfTheAnnouncedSize) {
  UpdaterSettings settings;
  settings.maxDownloadBytes = 1000;
  makeWithKey(settings);
  const auto payload = QByteArray::fromStdString(fixture("payload.bin"));
  server.responses["/good"] = response("200 OK", payload);
  // Announces the full payload size but sends only its first 100 bytes.
  server.responses["/short"] =
      response("200 OK", payload.left(100),
               "Content-Length: " + QByteArray::number(payload.size()) + "\r\n");
  server.responses["/large"] = response("200 OK", QByteArray(1001, 'x'));
  // Sends no Content-Length, so the body runs until close. Going past the cap is still refused.
  server.responses["/large-unannounced"] =
      "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + QByteArray(1001, 'x');
  server.responses["/missing"] = response("404 Not Found", "");
  server.responses["/elsewhere"] = response("302 Found", "", "Location: http://localhost:1/p\r\n");
  const auto at = [&](const char* path) { return server.origin() + path; };

  EXPECT_EQ(install(at("/good"), "payload.bin.other.minisig").substr(0, 43),
            "error: the update's signature is not valid:");
  EXPECT_EQ(install(at("/good"), "payload.bin.legacy.minisig"), "installed");
  EXPECT_EQ(install(at("/short"), "payload.bin.minisig"),
            "error: the download's size differs from the announced size");
  EXPECT_EQ(install(at("/large"), "payload.bin.minisig"),
            "error: the download is larger than 1000 bytes");
  EXPECT_EQ(install(at("/large-unannounced"), "payload.bin.minisig"),
            "error: the download is larger than 1000 bytes");
  EXPECT_EQ(install(at("/missing"), "payload.bin.minisig"),
            "error: the update download answered with status 404");
  EXPECT_EQ(install(at("/elsewhere"), "payload.bin.minisig").substr(0, 30),
            "error: redirect refused: updat");
  EXPECT_EQ(install("http://example.com/p", "payload.bin.minisig"),
            "error: update address http://example.com/p is not on the API origin");
  // Only the install with the legacy signature reached the installer; every other case was refused
  // before it.
  ASSERT_EQ(installer->installed.size(), 1u);
  EXPECT_EQ(installer->installed[0].first, "0.1.1");
  EXPECT_EQ(installer->installed[0].second, payload.toStdString());
  EXPECT_EQ(updater->relaunchProgram(), "/home/u/.local/share/ostrel/current/bin/ostrel");

  events.clear();
  EXPECT_EQ(install(at("/good"), "payload.bin.minisig"), "installed");
  ASSERT_GE(events.size(), 3u);
  // Started carries the announced size, and the Progress chunks between Started and Finished add
  // up to the payload's size.
  EXPECT_EQ(events.front(), "Started " + std::to_string(payload.size()));
  EXPECT_EQ(events.back(), "Finished");
  std::size_t received = 0;
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with("Progress ")) << events[i];
    received += std::stoul(events[i].substr(9));
  }
  EXPECT_EQ(received, static_cast<std::size_t>(payload.size()));
}

TEST_F(Fetch, DownloadsAndInstallsInSeparateSteps) {
  UpdaterSettings settings;
  settings.maxDownloadBytes = 1000;
  makeWithKey(settings);
  const auto payload = fixture("payload.bin");
  server.responses["/good"] = response("200 OK", QByteArray::fromStdString(payload));
  server.responses["/large"] = response("200 OK", QByteArray(1001, 'x'));
  const auto at = [&](const char* path) { return server.origin() + path; };

  // Download returns the bytes without installing them.
  EXPECT_EQ(download(at("/good")), payload);
  EXPECT_EQ(download(at("/large")), "error: the download is larger than 1000 bytes");
  EXPECT_EQ(download("http://example.com/p"),
            "error: update address http://example.com/p is not on the API origin");
  EXPECT_TRUE(installer->installed.empty());

  // The same verification as in one step: nothing reaches the installer
  // unless it verifies against the update's signature.
  auto changed = payload;
  // Flips the lowest bit of the middle byte, so the package differs from the signed one in a
  // single byte.
  changed[changed.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string package;
    const char* signatureFile;
    std::string expected;
  } cases[] = {
      {"one byte changed", changed, "payload.bin.minisig",
       "error: the update's signature is not valid"},
      {"another key", payload, "payload.bin.other.minisig",
       "error: the update's signature is not valid"},
      {"another update's bytes", "", "payload.bin.minisig",
       "error: the update's signature is not valid"},
      {"legacy signature", payload, "payload.bin.legacy.minisig", "installed"},
      {"prehashed signature", payload, "payload.bin.minisig", "installed"},
  };
  for (const auto& c : cases) {
    // Install verifies the given bytes against the update's signature before handing them to the
    // installer.
    const auto installed = updater->install(update011(at("/good"), c.signatureFile), c.package);
    const auto outcome = installed ? "installed" : "error: " + installed.error();
    // Only the expected text's length is compared, because some error texts carry extra detail
    // after it.
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.name;
  }
  // Two of the cases installed: the legacy signature and the prehashed one.
  ASSERT_EQ(installer->installed.size(), 2u);
  EXPECT_EQ(installer->installed[0], (std::pair<std::string, std::string>{"0.1.1", payload}));

  // Rebuilding without a key also replaces the installer, so the emptiness checked below concerns
  // the new one.
  make();  // no key compiled in: nothing is downloaded or installed
  EXPECT_EQ(download(at("/good")), "error: updates are off in this build");
  EXPECT_EQ(updater->install(update011(at("/good"), "payload.bin.minisig"), payload).error(),
            "updates are off in this build");
  EXPECT_TRUE(installer->installed.empty());
}

}  // namespace
}  // namespace ostrel::updater

int main(int argc, char** argv) {
  // The application object provides the event loop that the servers, network replies and timers in
  // these tests run on.
  QCoreApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
