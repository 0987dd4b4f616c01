#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QVariantMap>

#include "notify/notifier.hpp"

namespace ostrel::notify {
namespace {

class DbusNotifier : public bridge::Notifier {
 public:
  DbusNotifier(QString appName, QString desktopEntry)
      : appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)) {}

  void notify(const QString& title, const QString& body,
              std::function<void(Result<bool>)> done) override {
    auto bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
      done(Error{"no session bus for notifications: " + bus.lastError().message().toStdString()});
      return;
    }
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                                  QStringLiteral("/org/freedesktop/Notifications"),
                                                  QStringLiteral("org.freedesktop.Notifications"),
                                                  QStringLiteral("Notify"));
    const QVariantMap hints{{QStringLiteral("desktop-entry"), desktopEntry_}};
    message << appName_ << quint32{0} << QString() << title << body << QStringList() << hints
            << qint32{-1};
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), &calls_);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [done = std::move(done)](QDBusPendingCallWatcher* call) {
          const QDBusPendingReply<quint32> reply = *call;
          if (reply.isError()) {
            done(Error{"notification not shown: " + reply.error().message().toStdString()});
          } else {
            done(true);
          }
          call->deleteLater();
        });
  }

 private:
  QString appName_;
  QString desktopEntry_;
  QObject calls_;  // owns the calls in flight
};

}  // namespace

std::unique_ptr<bridge::Notifier> makePlatformNotifier(const QString& appName,
                                                       const QString& appId) {
  return std::make_unique<DbusNotifier>(appName, appId);
}

}  // namespace ostrel::notify
