/*
 * Grants microphone and screen capture to the packaged origin only; every other feature, and every
 * feature for any other origin, is refused.
 */
#include "app/page_features.hpp"

namespace ostrel::app {

bool grantsPageFeature(std::string_view origin, PageFeature feature) {
  // An exact text match: a port or any extra part makes a different origin.
  if (origin != kPackagedOrigin) return false;
  switch (feature) {
    case PageFeature::Microphone:
    case PageFeature::Screen:
    case PageFeature::ScreenWithAudio:
      return true;
    case PageFeature::Camera:
    case PageFeature::MicrophoneAndCamera:
    case PageFeature::Notifications:
    case PageFeature::Geolocation:
    case PageFeature::PointerLock:
    case PageFeature::Other:
      return false;
  }
  return false;
}

}  // namespace ostrel::app
