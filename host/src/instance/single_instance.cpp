#include "instance/single_instance.hpp"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace ostrel::instance {
namespace {

constexpr int kConnectTimeoutMs = 1000;
constexpr int kHandOverTimeoutMs = 2000;
constexpr qint64 kMaxMessageBytes = 1 << 20;

// True when an instance is running; it has then been given the message.
bool handOver(const QString& name, const QStringList& arguments, const QString& workingDirectory) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  const QJsonObject message{{"args", QJsonArray::fromStringList(arguments)},
                            {"cwd", workingDirectory}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
  socket.waitForBytesWritten(kHandOverTimeoutMs);
  // The running instance acknowledges once it has read the message; a busy
  // one is still running, so this start ends either way.
  socket.waitForReadyRead(kHandOverTimeoutMs);
  return true;
}

}  // namespace

QString instanceKey(const QString& appId) {
#ifdef Q_OS_UNIX
  const QString user = QString::number(::getuid());
#else
  const QString user = qEnvironmentVariable("USERNAME");
#endif
  return appId + "-" + user;
}

QString SingleInstance::serverName(const QString& key) {
#ifdef Q_OS_UNIX
  // A socket in the user's runtime directory: private to the user's session.
  const QString dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (!dir.isEmpty()) return QDir(dir).filePath(key);
#endif
  return key;
}

SingleInstance::SingleInstance(QString key, QObject* parent)
    : QObject(parent), name_(serverName(key)) {}

SingleInstance::~SingleInstance() { release(); }

SingleInstance::Role SingleInstance::claim(const QStringList& arguments,
                                           const QString& workingDirectory) {
  // The lock makes "is one running? else become it" one step for two
  // simultaneous starts.
  QLockFile lock(name_ + ".lock");
  lock.tryLock(kHandOverTimeoutMs * 2);
  if (handOver(name_, arguments, workingDirectory)) return Role::HandedOver;

  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  QLocalServer::removeServer(name_);  // left over from an instance that crashed
  if (!server_->listen(name_)) {
    qWarning("ostrel: single instance unavailable: %s", qPrintable(server_->errorString()));
    server_.reset();
    return Role::Primary;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
  return Role::Primary;
}

void SingleInstance::release() {
  if (!server_) return;
  server_->close();
  QLocalServer::removeServer(name_);
  server_.reset();
}

void SingleInstance::onConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      if (socket->bytesAvailable() > kMaxMessageBytes) {
        socket->abort();
        return;
      }
      if (!socket->canReadLine()) return;
      const auto line = socket->readLine(kMaxMessageBytes);
      socket->write("ok\n");
      socket->flush();
      const auto message = QJsonDocument::fromJson(line).object();
      QStringList arguments;
      for (const auto& value : message.value("args").toArray()) arguments << value.toString();
      emit secondStart(arguments, message.value("cwd").toString());
    });
  }
}

}  // namespace ostrel::instance
