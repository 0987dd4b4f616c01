// Per-user installation on Linux: the unpacked versions side by side and one
// link naming the current one.
//
//   <root>/versions/<version>/bin/ostrel   each version as unpacked from its tarball
//   <root>/current -> versions/<version>
//   ~/.local/bin/ostrel -> <root>/current/bin/ostrel   (made by install.sh)
//
// An update unpacks the new tarball into a staging folder under versions/,
// renames it to its version, then replaces `current` by renaming a new link
// over it. rename() is atomic, so the running version stays whole and
// startable until the last step, and a failure before it changes nothing.
// An executable outside this layout (the .deb's /usr/bin/ostrel, a build
// tree) or a root the user cannot write is not updated by the program.
#pragma once

#include <filesystem>
#include <optional>

#include "updater/installer.hpp"

namespace ostrel::updater {

// The tarball's top folder for `version`, e.g. "ostrel-0.1.1"; it holds
// bin/ostrel, share/ (desktop entry, icons) and install.sh.
std::string packageFolder(std::string_view version);

class LinuxInstaller final : public Installer {
 public:
  explicit LinuxInstaller(const std::filesystem::path& executable);

  std::string_view kind() const override { return "tarball"; }
  bool canInstall() const override;
  Result<std::filesystem::path> install(std::string_view package,
                                        std::string_view version) override;

  // The per-user install root, when the executable lives in one.
  const std::optional<std::filesystem::path>& root() const { return root_; }

 private:
  std::optional<std::filesystem::path> root_;
};

}  // namespace ostrel::updater
