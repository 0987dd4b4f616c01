/*
 * Makes one process per user the primary instance and lets later starts pass their arguments to
 * it. claim() vets the private directory and then loops: taking the lock makes this process
 * primary and starts a local server, while failing to take it sends the arguments over the socket
 * and waits for "ok". The primary checks each peer's uid, reads one JSON line holding args and
 * cwd, answers "ok" and emits secondStart.
 */
#include "instance/single_instance.hpp"

#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QThread>
#include <cstdlib>

namespace ostrel::instance {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 1000;
constexpr int kHandOverTimeoutMs = 2000;
constexpr qint64 kMaxMessageBytes = 1 << 20;
constexpr auto kRetryPause = std::chrono::milliseconds(100);

bool sameUser(const QLocalSocket& socket) {
  const auto peer = peerUser(static_cast<int>(socket.socketDescriptor()));
  return peer && peer.value() == ::getuid();
}

// True when a running instance of this user took the message and said so.
bool handOver(const QString& path, const QStringList& arguments, const QString& workingDirectory) {
  QLocalSocket socket;
  socket.connectToServer(path);
  if (!socket.waitForConnected(kConnectTimeoutMs)) return false;
  // A server run by another account at this path is given no arguments.
  if (!sameUser(socket)) return false;
  const QJsonObject message{{"args", QJsonArray::fromStringList(arguments)},
                            {"cwd", workingDirectory}};
  socket.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
  if (!socket.waitForBytesWritten(kHandOverTimeoutMs)) return false;
  while (!socket.canReadLine()) {
    if (!socket.waitForReadyRead(kHandOverTimeoutMs)) return false;
  }
  // The read is capped, so only the exact line "ok\n" counts as taken.
  return socket.readLine(16) == "ok\n";
}

}  // namespace

std::filesystem::path userInstanceDirectory() {
  return instanceDirectory(std::getenv("XDG_RUNTIME_DIR"), std::getenv("TMPDIR"), ::getuid());
}

SingleInstance::SingleInstance(std::filesystem::path directory, QString name, QObject* parent)
    : QObject(parent),
      directory_(std::move(directory)),
      socketPath_(QString::fromStdString((directory_ / name.toStdString()).string())) {}

SingleInstance::~SingleInstance() { stopAccepting(); }

Result<SingleInstance::Role> SingleInstance::claim(const QStringList& arguments,
                                                   const QString& workingDirectory,
                                                   std::chrono::milliseconds patience) {
  if (auto dir = ensurePrivateDirectory(directory_, ::getuid()); !dir) return Error{dir.error()};
  const auto lockFile = socketPath_.toStdString() + ".lock";
  const auto deadline = Clock::now() + patience;
  for (;;) {
    auto lock = FileLock::tryLock(lockFile);
    if (!lock) return Error{lock.error()};
    // lock_ keeps the lock for the instance's life. A failed listen still leaves this process
    // primary, only without hand-overs.
    if (lock.value()) {
      lock_ = std::move(lock.value());
      if (!listen()) {
        qWarning("ostrel: second starts cannot hand over: %s", qPrintable(server_->errorString()));
        server_.reset();
      }
      return Role::Primary;
    }
    // This is tried only while another process holds the lock; with zero patience there is exactly
    // one attempt.
    if (handOver(socketPath_, arguments, workingDirectory)) return Role::HandedOver;
    // Starting or ending: it answers soon, or releases the lock.
    if (Clock::now() >= deadline) {
      return Error{"another instance is running but does not answer"};
    }
    // claim() blocks the calling thread through these pauses until it returns.
    QThread::msleep(static_cast<unsigned long>(kRetryPause.count()));
  }
}

bool SingleInstance::listen() {
  server_ = std::make_unique<QLocalServer>();
  // UserAccessOption limits the socket file's permissions to the user.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The old socket is removed only while the lock is held, so no running instance can still be
  // using it.
  QLocalServer::removeServer(socketPath_);  // left by an instance that ended abruptly
  if (!server_->listen(socketPath_)) return false;
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::onConnection);
  return true;
}

void SingleInstance::stopAccepting() {
  if (!server_) return;
  server_->close();
  QLocalServer::removeServer(socketPath_);
  server_.reset();
}

void SingleInstance::onConnection() {
  while (server_ && server_->hasPendingConnections()) {
    QLocalSocket* socket = server_->nextPendingConnection();
    // Every accepted socket is deleted once it disconnects, the aborted ones included.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    if (!sameUser(*socket)) {
      socket->abort();
      continue;
    }
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      // A null server_ means stopAccepting() has run; more than 1 MiB buffered without a line is
      // dropped.
      if (!server_ || socket->bytesAvailable() > kMaxMessageBytes) {
        socket->abort();  // ending, or not a hand-over
        return;
      }
      if (!socket->canReadLine()) return;
      const auto line = socket->readLine(kMaxMessageBytes);
      // The acknowledgement goes out before parsing, so malformed JSON still gets "ok" and yields
      // an empty argument list and cwd.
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
