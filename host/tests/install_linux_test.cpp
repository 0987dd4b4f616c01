/*
 * Tests LinuxInstaller against a per-user tree built in a fresh temporary folder:
 * versions/0.1.0/bin/ostrel, and a relative `current` link to that folder. tarball() builds real
 * gzipped tar archives with the system `tar`. state() reduces the result to one string: the link
 * target, then the sorted folder names under versions/. Each test therefore checks the whole
 * outcome with one comparison. The tests cover root detection, a successful switch, failed
 * installs that must leave everything as it was, pruning of other folders, and an installation the
 * user cannot write.
 */
#include "updater/install_linux.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ostrel::updater {
namespace {
namespace fs = std::filesystem;

// Creates missing parent folders, writes the bytes unchanged, then replaces the file's mode with
// `perms`; owner read and write by default.
void writeFile(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  // The unnamed stream is flushed and closed at the end of this statement, before the permissions
  // change.
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gives the owner read, write and execute, so the files pass the X_OK check in
// SwitchesToTheNewVersion.
constexpr auto kExecutable = fs::perms::owner_all;

// A per-user installation of 0.1.0 in a fresh temporary folder, and tarballs
// made the way `make package` makes them.
class InstallTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in the buffer itself, so `pattern` then holds the created
    // folder's name.
    std::string pattern = (fs::temp_directory_path() / "ostrel-install-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "ostrel";
    writeFile(root_ / "versions" / "0.1.0" / "bin" / "ostrel", "old", kExecutable);
    // The link target is relative, so it resolves inside root_, and state() reads it back as
    // "versions/0.1.0".
    fs::create_directory_symlink("versions/0.1.0", root_ / "current");
  }
  void TearDown() override {
    // One test removes owner write from root_; without restoring it, remove_all could not delete
    // the entries inside it.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(base_);
  }

  // The executable of the installed 0.1.0, the path the installer under test is started from.
  fs::path running() const { return root_ / "versions" / "0.1.0" / "bin" / "ostrel"; }

  // A tarball of `files` (path inside the archive -> contents; executable).
  std::string tarball(const std::map<std::string, std::string>& files) {
    const auto source = base_ / "source";
    // Clears the previous tarball's files so that archives made one after another do not mix.
    fs::remove_all(source);
    for (const auto& [path, text] : files) writeFile(source / path, text, kExecutable);
    // Ensures `source` exists even for an empty map, so that `tar -C` has a folder to enter.
    fs::create_directories(source);
    const auto archive = base_ / "package.tar.gz";
    // Archiving `.` from inside `source` puts each file under the archive path given in `files`,
    // for example ostrel-0.1.1/bin/ostrel.
    const auto command = "tar -czf '" + archive.string() + "' -C '" + source.string() + "' .";
    // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void.
    EXPECT_EQ(std::system(command.c_str()), 0);
    return readFile(archive);
  }

  // What is there after an attempt: the link, and the folders under versions/.
  std::string state() const {
    // For example "versions/0.1.1 | 0.1.0 0.1.1" after a successful install of 0.1.1.
    std::string text = fs::read_symlink(root_ / "current").string() + " |";
    // The set sorts the names, so the string does not depend on the order directory_iterator
    // returns them in.
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_ / "versions")) {
      names.insert(entry.path().filename().string());
    }
    for (const auto& name : names) text += " " + name;
    return text;
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(InstallTree, FindsThePerUserLayoutOnly) {
  EXPECT_EQ(LinuxInstaller(running()).root(), root_);
  EXPECT_TRUE(LinuxInstaller(running()).canInstall());
  // Started through the link the install script makes, or through `current`.
  fs::create_directories(base_ / "bin");
  // Mimics the link in base_/bin that points through `current`; the root must still be found from
  // it.
  fs::create_symlink(root_ / "current" / "bin" / "ostrel", base_ / "bin" / "ostrel");
  EXPECT_EQ(LinuxInstaller(base_ / "bin" / "ostrel").root(), root_);
  EXPECT_EQ(LinuxInstaller(root_ / "current" / "bin" / "ostrel").root(), root_);
  // A system or build-tree executable is not updated by the program.
  writeFile(base_ / "usr" / "bin" / "ostrel", "deb", kExecutable);
  // A usr/bin executable has no versions/ and `current` around it.
  EXPECT_FALSE(LinuxInstaller(base_ / "usr" / "bin" / "ostrel").canInstall());
  // This copy has the versions/0.1.0/bin shape but no `current` link beside it.
  writeFile(base_ / "versions" / "0.1.0" / "bin" / "ostrel", "no current link", kExecutable);
  EXPECT_FALSE(LinuxInstaller(base_ / "versions" / "0.1.0" / "bin" / "ostrel").canInstall());
}

TEST_F(InstallTree, SwitchesToTheNewVersion) {
  LinuxInstaller installer(running());
  const auto package =
      tarball({{"ostrel-0.1.1/bin/ostrel", "new"}, {"ostrel-0.1.1/install.sh", "x"}});
  const auto installed = installer.install(package, "0.1.1");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed.value(), root_ / "current" / "bin" / "ostrel");
  EXPECT_EQ(state(), "versions/0.1.1 | 0.1.0 0.1.1");
  EXPECT_EQ(readFile(root_ / "current" / "bin" / "ostrel"), "new");
  // The new version goes into its own folder, so the binary that is running keeps its contents.
  EXPECT_EQ(readFile(running()), "old");  // the running version stays until it ends
  // The execute bit must survive extraction.
  EXPECT_EQ(access((root_ / "current" / "bin" / "ostrel").c_str(), X_OK), 0);
}

TEST_F(InstallTree, AFailedStepLeavesTheRunningVersion) {
  LinuxInstaller installer(running());
  const auto good = tarball({{"ostrel-0.1.1/bin/ostrel", "new"}});
  // Each case is a bad package or version. `prepare`, when set, alters the tree first; the last
  // case puts a non-empty folder at .current.new and expects install to fail.
  const struct {
    const char* name;
    std::string package;
    std::string version;
    std::function<void()> prepare;
  } cases[] = {
      {"not a tarball", "not a tarball", "0.1.1", {}},
      {"cut short", good.substr(0, good.size() / 2), "0.1.1", {}},
      {"empty", "", "0.1.1", {}},
      {"no executable", tarball({{"ostrel-0.1.1/readme", "x"}}), "0.1.1", {}},
      {"another version's folder", tarball({{"ostrel-0.1.2/bin/ostrel", "x"}}), "0.1.1", {}},
      {"a version naming a path", good, "../0.1.1", {}},
      {"the switch cannot be made", good, "0.1.1",
       [this] { writeFile(root_ / ".current.new" / "blocker", "x"); }},
  };
  // All cases share one installer and one tree, so a failure that left anything behind would also
  // make the state check of later cases fail.
  for (const auto& c : cases) {
    if (c.prepare) c.prepare();
    const auto installed = installer.install(c.package, c.version);
    EXPECT_FALSE(installed) << c.name;
    // state() lists only versions/, so the .current.new folder left by the last case does not
    // appear in it.
    EXPECT_EQ(state(), "versions/0.1.0 | 0.1.0") << c.name;
    EXPECT_EQ(readFile(root_ / "current" / "bin" / "ostrel"), "old") << c.name;
  }
}

TEST_F(InstallTree, KeepsOnlyTheRunningAndTheNewVersion) {
  // A stale 0.1.1 folder must be replaced, not merged into; 0.0.9 and the leftover staging folder
  // must be removed.
  writeFile(root_ / "versions" / "0.1.1" / "stale", "x");
  writeFile(root_ / "versions" / "0.0.9" / "bin" / "ostrel", "older", kExecutable);
  writeFile(root_ / "versions" / ".staging-crashed" / "package.tar.gz", "x");
  LinuxInstaller installer(running());
  ASSERT_TRUE(installer.install(tarball({{"ostrel-0.1.1/bin/ostrel", "new"}}), "0.1.1"));
  EXPECT_EQ(state(), "versions/0.1.1 | 0.1.0 0.1.1");
  EXPECT_FALSE(fs::exists(root_ / "versions" / "0.1.1" / "stale"));
}

TEST_F(InstallTree, AnInstallationTheUserCannotWriteIsNotUpdated) {
  // Only root_ loses owner write; versions/ below it stays writable, yet the installer must refuse
  // and change nothing.
  fs::permissions(root_, fs::perms::owner_write, fs::perm_options::remove);
  LinuxInstaller installer(running());
  EXPECT_FALSE(installer.canInstall());
  EXPECT_FALSE(installer.install(tarball({{"ostrel-0.1.1/bin/ostrel", "new"}}), "0.1.1"));
  EXPECT_EQ(state(), "versions/0.1.0 | 0.1.0");
}

}  // namespace
}  // namespace ostrel::updater
