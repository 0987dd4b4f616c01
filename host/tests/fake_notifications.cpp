// A stand-in notification server for the desktop tests: owns
// org.freedesktop.Notifications on the session bus, answers Notify and
// prints each call as one JSON line. Prints "ready" once it owns the name.
// With --body-markup it says that it reads bodies as markup, as most do.
// Like most servers it offers actions, so that browsers hand it their
// notifications; a test activates one as a person's click would through
// app.ostrel.TestNotifications.Activate(id), which emits ActionInvoked with
// the "default" action.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QVariantMap>
#include <cstdio>

class FakeNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
 public:
  explicit FakeNotifications(bool bodyMarkup) : bodyMarkup_(bodyMarkup) {}

 public slots:
  uint Notify(const QString& appName, uint replacesId, const QString& appIcon,
              const QString& summary, const QString& body, const QStringList& actions,
              const QVariantMap& hints, int expireTimeout) {
    Q_UNUSED(replacesId);
    Q_UNUSED(appIcon);
    Q_UNUSED(expireTimeout);
    const uint id = ++lastId_;
    const QJsonObject call{{"id", static_cast<int>(id)},
                           {"appName", appName},
                           {"summary", summary},
                           {"body", body},
                           {"actions", QJsonArray::fromStringList(actions)},
                           {"desktopEntry", hints.value("desktop-entry").toString()}};
    std::printf("%s\n", QJsonDocument(call).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return id;
  }
  QStringList GetCapabilities() {
    QStringList capabilities{QStringLiteral("actions"), QStringLiteral("body")};
    if (bodyMarkup_) capabilities << QStringLiteral("body-markup");
    return capabilities;
  }
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = QStringLiteral("Ostrel tests");
    version = QStringLiteral("1.0");
    specVersion = QStringLiteral("1.2");
    return QStringLiteral("ostrel-fake-notifications");
  }
  void CloseNotification(uint id) { emitSignal("NotificationClosed", {id, 3u}); }

 public:
  // A person activates notification `id` (the test's stand-in for a click).
  void activate(uint id) { emitSignal("ActionInvoked", {id, QStringLiteral("default")}); }

 private:
  static void emitSignal(const char* name, const QVariantList& arguments) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                             QStringLiteral("org.freedesktop.Notifications"),
                                             QString::fromLatin1(name));
    signal.setArguments(arguments);
    QDBusConnection::sessionBus().send(signal);
  }

  bool bodyMarkup_;
  uint lastId_ = 0;
};

// The tests' control of the server, on an interface of its own.
class TestControl : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "app.ostrel.TestNotifications")
 public:
  explicit TestControl(FakeNotifications& server) : server_(server) {}

 public slots:
  void Activate(uint id) { server_.activate(id); }

 private:
  FakeNotifications& server_;
};

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  FakeNotifications server(application.arguments().contains(QStringLiteral("--body-markup")));
  TestControl control(server);
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerObject(QStringLiteral("/app/ostrel/TestNotifications"), &control,
                          QDBusConnection::ExportAllSlots) ||
      !bus.registerService(QStringLiteral("org.freedesktop.Notifications"))) {
    std::fprintf(stderr, "cannot own org.freedesktop.Notifications\n");
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return application.exec();
}

#include "fake_notifications.moc"
