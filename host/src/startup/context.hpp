// Everything the host needs to run, assembled once at start.
#pragma once

#include <string>

#include "bridge/permissions.hpp"
#include "common/policy.hpp"
#include "common/result.hpp"
#include "packaged/table.hpp"

namespace ostrel::startup {

struct Identity {
  std::string productName;
  std::string executableName;
  std::string version;
  std::string appId;
  std::string description;
};

struct WindowConfig {
  std::string label;
  std::string title;
  std::string initialPage;  // relative to the packaged files
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
};

struct AppContext {
  Identity identity;
  WindowConfig window;
  const packaged::Table* table = nullptr;
  policy::Origins origins;
  std::string nonce;  // one per start
  bridge::Permissions permissions;
};

Result<AppContext> assembleContext(const packaged::Table& table);

}  // namespace ostrel::startup
