/*
 * Decides whether a caller may run a bridge command. mainWindow() builds the grants of the main
 * window, and check() tests the caller's origin, then its window label, then the command against
 * the exact names and the group prefixes.
 */
#include "bridge/permissions.hpp"

#include <algorithm>

namespace ostrel::bridge {

Permissions Permissions::mainWindow() {
  Permissions p;
  p.windowLabel_ = "main";
  p.prefixes_ = {"plugin:notification|"};
  p.commands_ = {
      "plugin:updater|check",   "plugin:updater|download",
      "plugin:updater|install", "plugin:updater|download_and_install",
      "plugin:process|restart", "plugin:resources|close",
  };
  return p;
}

Result<bool> Permissions::check(const Caller& caller, std::string_view command) const {
  const auto quotedCommand = "\"" + std::string(command) + "\"";
  // Origin is tested first, so a foreign document is refused whatever window it is in.
  if (!caller.packagedOrigin) {
    return Error{"command " + quotedCommand + " is not allowed outside the packaged pages"};
  }
  if (caller.windowLabel != windowLabel_) {
    return Error{"command " + quotedCommand + " is not allowed on window \"" + caller.windowLabel +
                 "\""};
  }
  const bool exact = std::find(commands_.begin(), commands_.end(), command) != commands_.end();
  const bool inGroup = std::any_of(prefixes_.begin(), prefixes_.end(), [&](const std::string& p) {
    // A prefix covers only longer names: "plugin:notification|notify" matches, but the bare
    // "plugin:notification|" does not.
    return command.size() > p.size() && command.starts_with(p);
  });
  if (!exact && !inGroup) {
    return Error{"command " + quotedCommand + " is not allowed on window \"" + caller.windowLabel +
                 "\""};
  }
  return true;
}

}  // namespace ostrel::bridge
