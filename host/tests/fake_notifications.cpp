// A stand-in notification server for the desktop tests: owns
// org.freedesktop.Notifications on the session bus, answers Notify and
// prints each call as one JSON line. Prints "ready" once it owns the name.
// With --body-markup it says that it reads bodies as markup, as most do.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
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
    Q_UNUSED(actions);
    Q_UNUSED(expireTimeout);
    const QJsonObject call{{"appName", appName},
                           {"summary", summary},
                           {"body", body},
                           {"desktopEntry", hints.value("desktop-entry").toString()}};
    std::printf("%s\n", QJsonDocument(call).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
    return ++lastId_;
  }
  QStringList GetCapabilities() {
    if (bodyMarkup_) return {QStringLiteral("body"), QStringLiteral("body-markup")};
    return {QStringLiteral("body")};
  }

 private:
  bool bodyMarkup_;
  uint lastId_ = 0;
};

int main(int argc, char* argv[]) {
  QCoreApplication application(argc, argv);
  FakeNotifications server(application.arguments().contains(QStringLiteral("--body-markup")));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &server,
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
