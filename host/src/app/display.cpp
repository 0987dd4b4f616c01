/*
 * Decides before Qt starts whether an X display can be reached. Platforms other than X11 are left
 * to Qt, and an unset DISPLAY is reported. Otherwise a trial xcb connection is opened and closed
 * at once, and its error state gives the answer.
 */
#include "app/display.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string_view>

namespace ostrel::app {
namespace {

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

std::optional<std::string> displayProblem() {
  const auto platform = environment("QT_QPA_PLATFORM");
  // A platform of "xcb" or any name beginning with it is still checked; any other named platform
  // is Qt's to open.
  if (!platform.empty() && !platform.starts_with("xcb")) return std::nullopt;
  // Without a platform named, Qt may choose Wayland in a Wayland session.
  if (platform.empty() && !environment("WAYLAND_DISPLAY").empty()) return std::nullopt;
  const auto display = environment("DISPLAY");
  if (display.empty()) return "no display to open the window on: DISPLAY is not set";
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  // The error is read before disconnecting, because xcb_disconnect releases the connection object.
  const bool failed = xcb_connection_has_error(connection) != 0;
  xcb_disconnect(connection);
  if (failed) return "cannot open the display \"" + std::string(display) + "\"";
  return std::nullopt;
}

}  // namespace ostrel::app
