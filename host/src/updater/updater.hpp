// The updater as the bridge sees it: check for a newer release, then download,
// verify and install it. Plain C++, so the bridge is tested with a fake.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/release.hpp"

namespace ostrel::updater {

struct CheckOptions {
  std::map<std::string, std::string> headers;  // added to the check request
  std::optional<int> timeoutMs;
  std::optional<std::string> target;  // replaces the platform key
};

// A release newer than the running version, found by a check.
struct Update {
  std::string currentVersion;
  Release release;
};

// A downloaded package, held for the page until it is installed or released.
struct DownloadedPackage {
  std::string bytes;
};

// Progress of a download, in order: one Started, any Progress, one Finished.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished };
  Kind kind;
  std::optional<std::uint64_t> length;  // Started: announced total; Progress: bytes since the last
};

class Updater {
 public:
  using CheckDone = std::function<void(Result<std::optional<Update>>)>;
  using InstallDone = std::function<void(Result<bool>)>;
  using DownloadDone = std::function<void(Result<std::string>)>;
  using EventSink = std::function<void(const DownloadEvent&)>;

  virtual ~Updater() = default;

  // Answers no update when updates are off (no public key compiled in) or
  // this installation is updated by the system.
  virtual void check(const CheckOptions& options, CheckDone done) = 0;

  // Downloads the release's package: the bytes as they arrived, not yet
  // verified.
  virtual void download(const Update& update, EventSink onEvent, DownloadDone done) = 0;

  // Verifies a downloaded package against the release's signature and
  // installs it. On success the new version starts with the next restart.
  virtual Result<bool> install(const Update& update, std::string_view package) = 0;

  // download, then install.
  virtual void downloadAndInstall(const Update& update, EventSink onEvent, InstallDone done) = 0;
};

}  // namespace ostrel::updater
