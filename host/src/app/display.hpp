// Whether the window system can be reached. Qt's X11 platform aborts the
// process when it cannot open the display, so the host asks first and stops
// with its own message.
#pragma once

#include <optional>
#include <string>

namespace ostrel::app {

// Why the X display cannot be opened, or nullopt when it can (or when
// another platform than X11 is chosen, which Qt then opens itself).
std::optional<std::string> displayProblem();

}  // namespace ostrel::app
