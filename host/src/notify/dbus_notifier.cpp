/*
 * Shows desktop notifications through the freedesktop notification service on the session D-Bus.
 * Each notify first asks the server for its capabilities. It then sends Notify with the body
 * escaped or as it is, and reports to `done` asynchronously: true once the server accepted the
 * notification, or an Error when the bus is missing or either call fails. Each call in flight is a
 * watcher owned by calls_. Destroying the notifier deletes those watchers, so their callbacks,
 * which capture this, cannot run afterwards.
 */
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QObject>
#include <QVariantMap>

#include "notify/markup.hpp"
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
    // Without a session bus the failure is reported synchronously, before any call is made.
    if (!bus.isConnected()) {
      done(Error{"no session bus for notifications: " + bus.lastError().message().toStdString()});
      return;
    }
    // A server that reads bodies as markup gets the text with its markup
    // characters escaped; one that does not shows the text as it is. When
    // the server cannot say, the body is escaped.
    auto* watcher =
        new QDBusPendingCallWatcher(bus.asyncCall(serverCall("GetCapabilities")), &calls_);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, watcher,
        [this, title, body, done = std::move(done)](QDBusPendingCallWatcher* call) mutable {
          const QDBusPendingReply<QStringList> capabilities = *call;
          const bool markup = capabilities.isError() ||
                              capabilities.value().contains(QStringLiteral("body-markup"));
          show(title, markup ? escaped(body) : body, std::move(done));
          // deleteLater rather than delete, because the watcher is still emitting the finished
          // signal that runs this lambda.
          call->deleteLater();
        });
  }

 private:
  static QDBusMessage serverCall(const char* method) {
    return QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.Notifications"),
                                          QStringLiteral("/org/freedesktop/Notifications"),
                                          QStringLiteral("org.freedesktop.Notifications"),
                                          QString::fromLatin1(method));
  }

  static QString escaped(const QString& text) {
    return QString::fromStdString(escapeMarkup(text.toStdString()));
  }

  void show(const QString& title, const QString& body, std::function<void(Result<bool>)> done) {
    auto message = serverCall("Notify");
    const QVariantMap hints{{QStringLiteral("desktop-entry"), desktopEntry_}};
    // Arguments follow the Notify method's order: replaces_id 0 asks for a new notification, the
    // empty icon and action list leave those out, and an expire timeout of -1 lets the server
    // choose how long it stays.
    message << appName_ << quint32{0} << QString() << title << body << QStringList() << hints
            << qint32{-1};
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(message), &calls_);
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

  QString appName_;
  QString desktopEntry_;
  QObject calls_;  // owns the calls in flight
};

}  // namespace

std::unique_ptr<bridge::Notifier> makePlatformNotifier(const QString& appName,
                                                       const QString& appId) {
  // The appId becomes the desktop-entry hint sent with every notification.
  return std::make_unique<DbusNotifier>(appName, appId);
}

}  // namespace ostrel::notify
