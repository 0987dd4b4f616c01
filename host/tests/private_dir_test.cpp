/*
 * Tests the per-user instance directory helpers. instanceDirectory picks a runtime or temporary
 * base. ensurePrivateDirectory creates or checks a directory that is owner-only and owned by the
 * given user. peerUser reads the account at the other end of a Unix socket, and FileLock gives one
 * holder at a time. Each test works in a fresh directory under the gtest temp directory and
 * removes it at the end. Branches that need root (chown, setuid) either take a fallback or skip.
 */
#include "instance/private_dir.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

namespace ostrel::instance {
namespace {

namespace fs = std::filesystem;

// Used both as the owner given to the foreign directory and as the account the forked client drops
// to; the ownership error text is expected to name this number.
constexpr uid_t kOtherUser = 65534;  // "nobody"

// Removes leftovers from an earlier run but does not create the directory, so callers either
// create it or let the code under test do so.
fs::path freshDir(const std::string& name) {
  const auto dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(dir);
  return dir;
}

// lstat reports a symlink's own mode rather than its target's, and the 07777 mask keeps
// permission, setuid/setgid and sticky bits while dropping the file type; a failed lstat is
// recorded as a test failure and yields 0 from the zeroed struct.
mode_t modeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(InstanceDirectory, IsPerUserEvenWithoutARuntimeDirectory) {
  // The arguments are a runtime directory, a temporary base and a uid: a usable runtime directory
  // gets "ostrel" appended, otherwise the temporary base gets "ostrel-<uid>" so users sharing one
  // base never collide; an empty runtime directory counts as unset.
  EXPECT_EQ(instanceDirectory("/run/user/1000", nullptr, 1000), "/run/user/1000/ostrel");
  EXPECT_EQ(instanceDirectory(nullptr, nullptr, 1000), "/tmp/ostrel-1000");
  EXPECT_EQ(instanceDirectory("", "/var/tmp", 1001), "/var/tmp/ostrel-1001");
  // Relative paths in both positions are ignored, falling back to /tmp.
  EXPECT_EQ(instanceDirectory("relative", "also-relative", 7), "/tmp/ostrel-7");
}

TEST(PrivateDirectory, IsCreatedForTheOwnerOnly) {
  const auto dir = freshDir("ostrel-private-new");
  const auto made = ensurePrivateDirectory(dir, ::getuid());
  ASSERT_TRUE(made) << made.error();
  // Exactly 0700: no group, other or sticky bits.
  EXPECT_EQ(modeOf(dir), 0700u);
  // A second start finds it and accepts it.
  EXPECT_TRUE(ensurePrivateDirectory(dir, ::getuid()));
  fs::remove_all(dir);
}

TEST(PrivateDirectory, RefusesDirectoriesOthersCouldUse) {
  const auto base = freshDir("ostrel-private-refused");
  fs::create_directories(base);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
    const char* reason;
  };
  // Each plant makes the unacceptable entry; chmod after mkdir sets the exact mode whatever the
  // umask removed. The world-writable case carries the sticky bit, as /tmp does, and is still
  // refused, and the link points at a real directory yet is refused as not a directory.
  const Case cases[] = {
      {"group-writable",
       [](const fs::path& d) { ::mkdir(d.c_str(), 0770), ::chmod(d.c_str(), 0770); },
       "may be written by other users"},
      {"world-writable",
       [](const fs::path& d) { ::mkdir(d.c_str(), 0), ::chmod(d.c_str(), 01777); },
       "may be written by other users"},
      {"a link", [&](const fs::path& d) { fs::create_directory_symlink(base, d); },
       "is not a directory"},
      {"a file", [](const fs::path& d) { std::ofstream(d).put('x'); }, "is not a directory"},
  };
  for (const auto& c : cases) {
    const auto dir = base / c.name;
    c.plant(dir);
    const auto result = ensurePrivateDirectory(dir, ::getuid());
    // ASSERT ends the loop at the first accepted case, since reading error() of a success is not
    // meaningful.
    ASSERT_FALSE(result) << c.name;
    // Only a substring of the reason is matched, so the message may also carry the path.
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << c.name << ": " << result.error();
  }
  // Owned by another account, even with owner-only permissions.
  const auto foreign = base / "foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Only root can hand the directory to another account; otherwise the same refusal is provoked by
  // expecting an owner one above the real uid.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(foreign.c_str(), kOtherUser, kOtherUser), 0);
    // Expecting uid 0 matches root itself, so the refusal can only come from the foreign owner,
    // not from the permissions.
    const auto result = ensurePrivateDirectory(foreign, 0);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("belongs to user 65534"), std::string::npos) << result.error();
  } else {
    EXPECT_FALSE(ensurePrivateDirectory(foreign, ::getuid() + 1));
  }
  fs::remove_all(base);
}

TEST(PeerUser, NamesTheAccountAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto same = peerUser(pair[0]);
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same.value(), ::getuid());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(peerUser(-1));

  if (::geteuid() != 0) GTEST_SKIP() << "connecting as another account needs root";
  // A client of another account connects to a socket it can reach.
  const auto dir = freshDir("ostrel-peer");
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const auto path = (dir / "socket").string();
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::chmod(path.c_str(), 0777);
  ASSERT_EQ(::listen(server, 1), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const int client = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::setuid(kOtherUser) == 0 &&
                    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const auto seen = ok ? peerUser(client) : Result<uid_t>(Error{"connect"});
    ::_exit(seen && seen.value() == 0 ? 0 : 1);  // the server is root's
  }
  const int accepted = ::accept(server, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  const auto other = peerUser(accepted);
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other.value(), kOtherUser);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the client saw the server's user";
  ::close(accepted);
  ::close(server);
  fs::remove_all(dir);
}

TEST(FileLock, IsHeldByOneUntilReleased) {
  const auto dir = freshDir("ostrel-lock");
  fs::create_directories(dir);
  const auto file = dir / "instance.lock";
  auto first = FileLock::tryLock(file);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first.value().has_value());
  auto second = FileLock::tryLock(file);
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second.value().has_value()) << "a second holder while the first holds it";
  first.value()->unlock();
  auto third = FileLock::tryLock(file);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third.value().has_value());
  EXPECT_FALSE(FileLock::tryLock(dir / "missing" / "instance.lock"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::instance
