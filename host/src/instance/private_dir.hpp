// The pieces of the single-instance hand-over that must keep other local
// accounts out: a directory only the user can enter, a lock held for the
// instance's whole life, and the user id of the process at the other end of
// a local socket. Plain POSIX, so that they are tested without Qt.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/result.hpp"

namespace ostrel::instance {

// Where the socket and the lock live: "$XDG_RUNTIME_DIR/ostrel" when the
// runtime directory is given (an absolute path), else "<tmp>/ostrel-<uid>"
// with <tmp> from TMPDIR or "/tmp". Arguments are the environment's values
// (nullptr when unset).
std::filesystem::path instanceDirectory(const char* runtimeDir, const char* tmpDir, uid_t user);

// Creates `dir` with owner-only permissions (0700) if it is missing, then
// accepts it only when it is a real directory (not a link) owned by `user`
// that neither group nor others may write to; else the reason it is refused.
Result<std::filesystem::path> ensurePrivateDirectory(const std::filesystem::path& dir, uid_t user);

// The user id of the process at the other end of a connected local socket.
Result<uid_t> peerUser(int socketFd);

// An exclusive advisory lock on a file, held until destruction (or until the
// process ends, whatever way it ends). Not inherited by started programs.
class FileLock {
 public:
  // The lock, or nullopt while another process holds it.
  static Result<std::optional<FileLock>> tryLock(const std::filesystem::path& file);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_ >= 0; }
  void unlock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace ostrel::instance
