/*
 * Tests SingleInstance. The first claim in a directory becomes Primary and leaves the directory
 * owner-only. A later claim there hands its arguments and working directory over, and the primary
 * emits them as secondStart. A second start runs on another thread while this thread pumps the Qt
 * event loop, because the primary answers through that loop.
 */
#include "instance/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <filesystem>
#include <future>

namespace ostrel::instance {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Role = SingleInstance::Role;

fs::path freshDir(const std::string& name) {
  const auto dir = fs::path(testing::TempDir()) / name;
  fs::remove_all(dir);
  return dir;
}

// Another start of the program: its own thread, blocking like the real one,
// while this thread's event loop serves the running instance.
Result<Role> startAgain(const fs::path& dir, std::chrono::milliseconds patience) {
  // The lambda captures dir and patience by reference; the loop below waits until the future is
  // ready before they go out of scope.
  auto start = std::async(std::launch::async, [&] {
    SingleInstance second(dir, "app");
    return second.claim({"ostrel", "--second"}, "/elsewhere", patience);
  });
  while (start.wait_for(10ms) != std::future_status::ready) QCoreApplication::processEvents();
  return start.get();
}

struct Started {
  QStringList arguments;
  QString workingDirectory;
};

TEST(SingleInstance, ASecondStartHandsOverToTheRunningOne) {
  const auto dir = freshDir("ostrel-instance-handover");
  SingleInstance primary(dir, "app");
  std::vector<Started> seen;
  QObject::connect(&primary, &SingleInstance::secondStart,
                   [&](const QStringList& args, const QString& cwd) {
                     seen.push_back({args, cwd});
                   });
  const auto role = primary.claim({"ostrel"}, "/here");
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(role.value(), Role::Primary);
  struct stat info {};
  ASSERT_EQ(::stat(dir.c_str(), &info), 0);
  // Only the permission bits are compared: the directory must be owner-only.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto second = startAgain(dir, 5s);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second.value(), Role::HandedOver);
  // Exactly one hand-over reached the slot before startAgain returned, since processEvents ran it
  // on this thread.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].arguments, (QStringList{"ostrel", "--second"}));
  EXPECT_EQ(seen[0].workingDirectory, "/elsewhere");
  fs::remove_all(dir);
}

TEST(SingleInstance, AnEndingInstanceTakesNoHandOverAndTheNextStartFollowsIt) {
  const auto dir = freshDir("ostrel-instance-ending");
  auto primary = std::make_unique<SingleInstance>(dir, "app");
  int handOvers = 0;
  QObject::connect(primary.get(), &SingleInstance::secondStart, [&] { ++handOvers; });
  ASSERT_TRUE(primary->claim({"ostrel"}, "/here"));
  // The instance keeps its claim but stops answering, which is how the test models a program on
  // its way out.
  primary->stopAccepting();

  // While it ends, a start neither hands over nor runs beside it.
  const auto meanwhile = startAgain(dir, 300ms);
  ASSERT_FALSE(meanwhile);
  EXPECT_EQ(meanwhile.error(), "another instance is running but does not answer");
  EXPECT_EQ(handOvers, 0);

  // A start waiting for it becomes the running instance once it has ended.
  auto waiting = std::async(std::launch::async, [&] {
    SingleInstance next(dir, "app");
    return next.claim({"ostrel"}, "/here", 10s);
  });
  // The waiting start still blocks after 300ms; destroying the old instance releases its claim,
  // and the waiting claim then becomes Primary within its 10s.
  EXPECT_EQ(waiting.wait_for(300ms), std::future_status::timeout);
  primary.reset();
  const auto next = waiting.get();
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next.value(), Role::Primary);
  EXPECT_EQ(handOvers, 0);
  fs::remove_all(dir);
}

TEST(SingleInstance, RefusesADirectoryOthersCanWriteTo) {
  const auto dir = freshDir("ostrel-instance-shared");
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  SingleInstance instance(dir, "app");
  const auto role = instance.claim({"ostrel"}, "/here", 100ms);
  ASSERT_FALSE(role);
  EXPECT_NE(role.error().find("may be written by other users"), std::string::npos) << role.error();
  EXPECT_FALSE(fs::exists(dir / "app")) << "no socket in a shared directory";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::instance
