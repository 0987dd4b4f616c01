/*
 * Supplies the POSIX pieces of the single-instance hand-over. instanceDirectory picks the path,
 * ensurePrivateDirectory creates and vets it, peerUser reads a socket peer's uid, and FileLock
 * holds an flock on a file inside it.
 */
#include "instance/private_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::instance {
namespace {

std::string systemError(const std::string& what) { return what + ": " + std::strerror(errno); }

}  // namespace

std::filesystem::path instanceDirectory(const char* runtimeDir, const char* tmpDir, uid_t user) {
  // A relative runtime or temp path is ignored; with neither set, user 1000 gets
  // "/tmp/ostrel-1000".
  if (runtimeDir && runtimeDir[0] == '/') return std::filesystem::path(runtimeDir) / "ostrel";
  const std::filesystem::path tmp = tmpDir && tmpDir[0] == '/' ? tmpDir : "/tmp";
  return tmp / ("ostrel-" + std::to_string(user));
}

Result<std::filesystem::path> ensurePrivateDirectory(const std::filesystem::path& dir, uid_t user) {
  const std::string name = "\"" + dir.string() + "\"";
  // EEXIST is accepted so that an existing directory goes through the same checks. The 0700 mode
  // applies only to a newly made directory, and the umask can narrow it further.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error{systemError("cannot create " + name)};
  }
  // lstat: a link planted in a shared directory must not lead elsewhere.
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return Error{systemError("cannot inspect " + name)};
  if (!S_ISDIR(info.st_mode)) return Error{name + " is not a directory"};
  if (info.st_uid != user) {
    return Error{name + " belongs to user " + std::to_string(info.st_uid) + ", not to user " +
                 std::to_string(user)};
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Error{name + " may be written by other users"};
  }
  return dir;
}

Result<uid_t> peerUser(int socketFd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return Error{systemError("cannot read the peer's credentials")};
  }
  return peer.uid;
}

Result<std::optional<FileLock>> FileLock::tryLock(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a symbolic link as the lock file itself.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{systemError("cannot open \"" + file.string() + "\"")};
  // The descriptor is wrapped at once, so the error return below closes it through the destructor.
  FileLock lock(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // EWOULDBLOCK means another process holds the lock; that is answered with an empty optional,
    // not an error.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>{};
    return Error{systemError("cannot lock \"" + file.string() + "\"")};
  }
  return std::optional<FileLock>(std::move(lock));
}

FileLock::~FileLock() { unlock(); }

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    unlock();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void FileLock::unlock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the lock
  fd_ = -1;
}

}  // namespace ostrel::instance
