// Ends the event loop on SIGTERM and SIGINT, so that the window and the web
// engine shut down in order and the profile's storage is written out (a
// session logout sends SIGTERM).
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <memory>

namespace ostrel::app {

class QuitOnTermination : public QObject {
  Q_OBJECT
 public:
  explicit QuitOnTermination(QObject* parent = nullptr);
  ~QuitOnTermination() override;
  QuitOnTermination(const QuitOnTermination&) = delete;
  QuitOnTermination& operator=(const QuitOnTermination&) = delete;

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace ostrel::app
