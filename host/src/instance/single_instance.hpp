// One running instance per application and user: a later start hands its
// command line and working directory to the running one and ends.
//
// The running instance holds a lock for its whole life and listens on a
// local socket; both live in a directory only the user can enter, and each
// side checks that the other end of the socket is the same user. A start
// that finds the lock held hands over; while the running instance is ending
// it takes no hand-over, so the start waits for the lock and becomes the
// next instance.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QStringList>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/result.hpp"
#include "instance/private_dir.hpp"

namespace ostrel::instance {

class SingleInstance : public QObject {
  Q_OBJECT
 public:
  enum class Role {
    Primary,     // this process is the running instance
    HandedOver,  // a running instance took the command line; this start ends
  };

  // `directory` holds the socket and the lock, named after `name`.
  SingleInstance(std::filesystem::path directory, QString name, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Hands over to a running instance, or becomes the running instance. Fails
  // when the directory is not private, or when an instance holds the lock
  // but neither answers nor ends within `patience`.
  Result<Role> claim(const QStringList& arguments, const QString& workingDirectory,
                     std::chrono::milliseconds patience = std::chrono::seconds(10));

  // Takes no further hand-over (the application is ending). The lock stays
  // held until this object goes, so that a new start waits for the end.
  void stopAccepting();

 signals:
  void secondStart(const QStringList& arguments, const QString& workingDirectory);

 private:
  void onConnection();
  bool listen();

  std::filesystem::path directory_;
  QString socketPath_;
  std::optional<FileLock> lock_;
  std::unique_ptr<QLocalServer> server_;
};

// The directory for the current user, from the environment (see
// instanceDirectory).
std::filesystem::path userInstanceDirectory();

}  // namespace ostrel::instance
