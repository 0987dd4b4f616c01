// Chromium flags the host adds to those the web engine was given.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::app {

// `given` (QTWEBENGINE_CHROMIUM_FLAGS as set in the environment) with the
// host's own flags added. Only one today: with the sandbox off (`sandboxOff`,
// or `--no-sandbox` among the flags) the engine starts its helpers without the
// zygote processes, which are there only to start sandboxed helpers and hold
// about 20 MB between them. With the sandbox on they are required, so nothing
// is added. A flag already given is not repeated.
std::string withHostEngineFlags(std::string_view given, bool sandboxOff);

}  // namespace ostrel::app
