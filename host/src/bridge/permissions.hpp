// Which bridge commands a caller may invoke.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::bridge {

struct Caller {
  std::string windowLabel;
  // True while the calling document is one of the packaged pages; any other
  // document loaded into the window gets no host operations at all.
  bool packagedOrigin = false;
};

class Permissions {
 public:
  // The grants of the window labelled "main": every notification
  // operation, the updater's check/download/install/download-and-install,
  // the process restart and the release of host resources.
  static Permissions mainWindow();

  // Ok when `caller` may invoke `command`; else the refusal text.
  Result<bool> check(const Caller& caller, std::string_view command) const;

 private:
  std::string windowLabel_;
  std::vector<std::string> commands_;  // exact names
  std::vector<std::string> prefixes_;  // whole groups
};

}  // namespace ostrel::bridge
