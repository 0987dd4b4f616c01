/*
 * Installs a downloaded release archive into a per-user layout of side-by-side version folders,
 * switching versions through one `current` symlink. The constructor derives the install root from
 * the running executable's resolved path and leaves it unset when the path does not fit the
 * layout. `install` then works in one order. It makes a hidden staging folder under `versions`,
 * writes the archive there, unpacks it with tar and checks for the executable. It then moves the
 * unpacked folder to `versions/<version>`, renames a fresh link over `current`, and prunes the
 * other versions. `RemoveOnExit` guards deletes whatever an early return would leave behind.
 */
#include "updater/install_linux.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <system_error>
#include <vector>

extern char** environ;

namespace ostrel::updater {
namespace fs = std::filesystem;
namespace {

constexpr const char* kExecutableName = "ostrel";
const fs::path kExecutable = fs::path("bin") / kExecutableName;

// Removes a path and everything below it when this goes out of scope, unless
// kept: a failed step leaves no half-made folder behind.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(fs::path path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  // An empty path means `keep()` was called, so nothing is deleted; removal errors are swallowed
  // because a destructor cannot report them.
  ~RemoveOnExit() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  void keep() { path_.clear(); }

 private:
  fs::path path_;
};

Result<fs::path> makeStagingFolder(const fs::path& versions) {
  // `mkdtemp` replaces the trailing six X's in place, so the pattern must be a writable buffer;
  // the leading dot keeps the folder hidden.
  std::string pattern = (versions / ".staging-XXXXXX").string();
  if (!mkdtemp(pattern.data()))
    return Error{"cannot create a staging folder in " + versions.string()};
  return fs::path(pattern);
}

// Runs tar to unpack the (verified) archive into `into`.
Result<bool> unpack(const fs::path& archive, const fs::path& into) {
  const std::string archiveText = archive.string();
  const std::string intoText = into.string();
  // The two `--no-same-*` options make the unpacked files owned by the current user, with modes
  // filtered by the umask rather than copied from the archive.
  std::vector<std::string> arguments = {
      "tar", "-xzf", archiveText, "-C", intoText, "--no-same-owner", "--no-same-permissions"};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // tar's own complaints are summed up in the error below.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // `posix_spawnp` finds `tar` through PATH, and the child inherits this process's environment.
  const int spawned = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return Error{"cannot run tar to unpack the update"};
  int status = 0;
  // `waitpid` is retried when a signal interrupts it; any other failure gives up on the child.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{"lost the tar process unpacking the update"};
  }
  // A tar that was killed by a signal fails here just as a non-zero exit does.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Error{"the update could not be unpacked"};
  return true;
}

// Whether the user may write `path` by its permission bits. Root's power to
// write anywhere does not count: an installation belongs to its owner.
bool userMayWrite(const fs::path& path) {
  struct stat info {};
  // A path that is missing or is not a directory counts as not writable.
  if (stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  // Only the first matching class is consulted. For example, a folder owned by this user with mode
  // 0577 is refused even though its group bits allow writing.
  if (info.st_uid == geteuid()) return (info.st_mode & S_IWUSR) != 0;
  // Only the effective group id is compared, not supplementary groups.
  if (info.st_gid == getegid()) return (info.st_mode & S_IWGRP) != 0;
  return (info.st_mode & S_IWOTH) != 0;
}

bool isExecutableFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string packageFolder(std::string_view version) {
  return std::string(kExecutableName) + "-" + std::string(version);
}

// For example, `<root>/current/bin/ostrel` resolves through the link to
// `<root>/versions/1.2.0/bin/ostrel`, which gives `root_ = <root>`. Any mismatch leaves `root_`
// empty, and `canInstall` then answers false.
LinuxInstaller::LinuxInstaller(const fs::path& executable) {
  std::error_code error;
  const auto real = fs::weakly_canonical(executable, error);
  if (error) return;
  if (real.parent_path().filename() != "bin") return;
  const auto versionDir = real.parent_path().parent_path();
  const auto versions = versionDir.parent_path();
  if (versions.filename() != "versions") return;
  const auto root = versions.parent_path();
  const auto current = root / "current";
  if (!fs::is_symlink(current, error)) return;
  root_ = root;
}

bool LinuxInstaller::canInstall() const {
  // The root must be writable for the temporary link and its rename, and `versions` for staging
  // and the version folders.
  return root_ && userMayWrite(*root_) && userMayWrite(*root_ / "versions");
}

Result<fs::path> LinuxInstaller::install(std::string_view package, std::string_view version) {
  if (!canInstall()) return Error{"this installation is not updated by the program"};
  // The version becomes a path component, so empty names, slashes and a leading dot (which covers
  // "..", ".staging-…" and hidden names) are rejected.
  if (version.empty() || version.find('/') != std::string_view::npos || version.starts_with('.')) {
    return Error{"invalid version " + std::string(version)};
  }
  const auto versions = *root_ / "versions";
  auto staging = makeStagingFolder(versions);
  if (!staging) return Error{staging.error()};
  // No `keep()` is ever called on this guard, so the staging folder is removed on every return,
  // including success.
  RemoveOnExit removeStaging(staging.value());

  const auto archive = staging.value() / "package.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    // The stream is closed before its state is checked, so a failed final flush is also reported.
    out.close();
    if (!out) return Error{"cannot write the update to " + archive.string()};
  }
  const auto unpacked = staging.value() / "unpacked";
  std::error_code error;
  if (!fs::create_directory(unpacked, error)) return Error{"cannot create " + unpacked.string()};
  if (auto done = unpack(archive, unpacked); !done) return Error{done.error()};

  const auto folder = unpacked / packageFolder(version);
  // The archive must hold `ostrel-<version>/bin/ostrel` as an executable regular file.
  if (!isExecutableFile(folder / kExecutable)) {
    return Error{"the update holds no " +
                 (fs::path(packageFolder(version)) / kExecutable).string()};
  }

  // A folder of the same version left by an earlier attempt is replaced, but
  // never the one that runs now.
  const auto target = versions / std::string(version);
  const auto running = fs::weakly_canonical(*root_ / "current", error);
  if (error) return Error{"cannot read the current version's link"};
  // Both sides are canonical paths, so a target reached through another spelling is still
  // recognised as the running folder.
  if (running == fs::weakly_canonical(target, error)) {
    return Error{"version " + std::string(version) + " is the one running"};
  }
  // A missing target is not an error; `remove_all` simply removes nothing.
  fs::remove_all(target, error);
  if (error) return Error{"cannot remove the earlier " + target.string()};
  // Staging lives inside `versions`, so this rename stays on one filesystem.
  fs::rename(folder, target, error);
  if (error) return Error{"cannot move the update into " + target.string()};
  // Until the link switch succeeds, any failure also deletes the freshly moved version folder.
  RemoveOnExit removeTarget(target);

  // The switch: a new link renamed over `current`.
  const auto link = *root_ / ".current.new";
  // This clears a link left by an earlier attempt; its error, such as a missing link, is
  // overwritten by the next call.
  fs::remove(link, error);
  // The link target is relative, so it resolves against the root wherever the root is.
  fs::create_directory_symlink(fs::path("versions") / std::string(version), link, error);
  if (error) return Error{"cannot link the new version: " + error.message()};
  fs::rename(link, *root_ / "current", error);
  if (error) {
    fs::remove(link, error);
    return Error{"cannot switch to the new version"};
  }
  // From here on `current` names the new folder, so it must survive.
  removeTarget.keep();

  // Only the version that runs now and the new one are kept.
  for (const auto& entry : fs::directory_iterator(versions, error)) {
    const auto path = fs::weakly_canonical(entry.path(), error);
    if (path != running && path != fs::weakly_canonical(target, error) &&
        entry.path() != staging.value()) {
      fs::remove_all(entry.path(), error);
    }
  }
  // This path goes through the link, so it names the new version's executable.
  return *root_ / "current" / kExecutable;
}

std::unique_ptr<Installer> makePlatformInstaller(const fs::path& executable) {
  return std::make_unique<LinuxInstaller>(executable);
}

}  // namespace ostrel::updater
