// The proxy the web engine was told to use, so that the updater's requests
// take the same way to the API origin as the page's (development builds,
// where the tests put a proxy in front of the service).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::updater {

struct ProxyAddress {
  std::string host;
  int port = 0;
};

// The http proxy named by `--proxy-server=http://HOST:PORT` (or HOST:PORT) in
// Chromium's command-line flags, as QTWEBENGINE_CHROMIUM_FLAGS passes them.
// Nothing for other schemes, per-scheme lists or a malformed address: the
// updater then connects directly.
std::optional<ProxyAddress> engineProxy(std::string_view chromiumFlags);

}  // namespace ostrel::updater
