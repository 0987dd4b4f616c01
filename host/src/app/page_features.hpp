// Which page features (capture devices and the like) the web view grants.
// Plain C++ so that the rule is tested without a web engine; the Qt page only
// translates its requests into these terms.
#pragma once

#include <string_view>

namespace ostrel::app {

// The features a page can ask the engine for.
enum class PageFeature {
  Microphone,
  Camera,
  MicrophoneAndCamera,
  Screen,           // a screen share without sound
  ScreenWithAudio,  // a screen share with the desktop's sound
  Notifications,    // the web notification API (the host has its own)
  Geolocation,
  PointerLock,
  Other,
};

// The one origin of the main window's packaged pages.
inline constexpr std::string_view kPackagedOrigin = "ostrel://app";

// True when the feature may be granted to a page of `origin` ("scheme://host"
// with ":port" when one is given). Only the voice features are granted
// (microphone and screen capture, with or without sound), and only to the
// packaged origin; the camera and everything else are refused.
bool grantsPageFeature(std::string_view origin, PageFeature feature);

}  // namespace ostrel::app
