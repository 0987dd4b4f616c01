#include "app/page_features.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::app {
namespace {

struct Case {
  std::string origin;
  PageFeature feature;
  bool granted;
};

TEST(PageFeatures, GrantsOnlyTheVoiceFeaturesToThePackagedOrigin) {
  using enum PageFeature;
  const Case cases[] = {
      // what the voice features use, asked by the packaged pages
      {"ostrel://app", Microphone, true},
      {"ostrel://app", Screen, true},
      {"ostrel://app", ScreenWithAudio, true},
      // never the camera, nor anything else
      {"ostrel://app", Camera, false},
      {"ostrel://app", MicrophoneAndCamera, false},
      {"ostrel://app", Notifications, false},
      {"ostrel://app", Geolocation, false},
      {"ostrel://app", PointerLock, false},
      {"ostrel://app", Other, false},
      // other origins get nothing, however close to the packaged one
      {"ostrel://evil", Microphone, false},
      {"ostrel://app:1", Microphone, false},
      {"ostrel://app.example", Screen, false},
      {"ostrel://App", Microphone, false},
      {"OSTREL://app", Microphone, false},
      {"https://app", Microphone, false},
      {"http://localhost:4000", Microphone, false},
      {"https://example.org", ScreenWithAudio, false},
      {"null", Microphone, false},
      {"", Microphone, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grantsPageFeature(c.origin, c.feature), c.granted)
        << c.origin << " feature " << static_cast<int>(c.feature);
  }
}

}  // namespace
}  // namespace ostrel::app
