// Putting a verified release in place of the running one; one implementation
// per platform (install_linux.cpp; a Windows one would run the installer).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ostrel::updater {

class Installer {
 public:
  virtual ~Installer() = default;

  // The installer kind that refines the platform key in release records.
  virtual std::string_view kind() const = 0;

  // Whether this installation updates itself. An installation that the
  // system's package manager owns does not: the check then finds nothing.
  virtual bool canInstall() const = 0;

  // Installs the verified package of `version`. On success answers the
  // program to start so that the new version runs; on failure the running
  // version is left as it was.
  virtual Result<std::filesystem::path> install(std::string_view package,
                                                std::string_view version) = 0;
};

// The installer for this platform and the running executable.
std::unique_ptr<Installer> makePlatformInstaller(const std::filesystem::path& executable);

}  // namespace ostrel::updater
