/*
 * Tests withHostEngineFlags. It appends " --no-zygote" to the web engine's flag string when the
 * sandbox is off, either because the environment says so or because --no-sandbox is among the
 * flags. It returns the string unchanged otherwise.
 */
#include "app/engine_flags.hpp"

#include <gtest/gtest.h>

namespace ostrel::app {
namespace {

struct Case {
  const char* name;
  const char* given;
  bool sandboxOff;
  const char* expected;
};

// Only the whole --no-sandbox flag counts, not a longer flag that starts like it. A --no-zygote
// that is already present is not repeated, and its spacing is kept.
TEST(EngineFlags, ZygotesAreLeftOutOnlyWithoutTheSandbox) {
  const Case cases[] = {
      {"sandbox on, nothing given", "", false, ""},
      {"sandbox on, flags kept as given", "--proxy-server=127.0.0.1:9", false,
       "--proxy-server=127.0.0.1:9"},
      {"sandbox off by the environment", "", true, "--no-zygote"},
      {"sandbox off by the environment, after the given flags", "--lang=ru", true,
       "--lang=ru --no-zygote"},
      {"sandbox off among the flags", "--no-sandbox --lang=ru", false,
       "--no-sandbox --lang=ru --no-zygote"},
      {"a flag that only starts like it", "--no-sandboxes", false, "--no-sandboxes"},
      {"already given, not repeated", " --no-zygote ", true, " --no-zygote "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withHostEngineFlags(c.given, c.sandboxOff), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::app
