/*
 * Turns SIGTERM and SIGINT into QCoreApplication::quit() on the event loop through a socket pair:
 * the handler writes one byte to one end, and a QSocketNotifier on the other end drains it and
 * quits. The constructor installs both handlers; the destructor restores the defaults before it
 * closes the pair.
 */
#include "app/termination.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <csignal>

namespace ostrel::app {
namespace {

// A signal handler can only reach the loop through a descriptor it writes to.
volatile std::sig_atomic_t gWriteFd = -1;

void onSignal(int) {
  const char byte = 1;
  if (gWriteFd >= 0) [[maybe_unused]]
    auto written = ::write(gWriteFd, &byte, 1);
}

}  // namespace

QuitOnTermination::QuitOnTermination(QObject* parent) : QObject(parent) {
  // If the pair cannot be made, no handler is installed and the signals keep their default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) return;
  gWriteFd = fds_[0];
  notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[16];
    while (::read(fds_[1], buffer, sizeof buffer) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

QuitOnTermination::~QuitOnTermination() {
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  gWriteFd = -1;
  notifier_.reset();
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace ostrel::app
