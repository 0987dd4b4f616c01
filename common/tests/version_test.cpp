/*
 * Tests the version parser and precedence. Each valid input must print back unchanged through
 * text(), so nothing may be lost in parsing. The invalid inputs cover wrong part counts, leading
 * zeros, empty identifiers, stray characters, whitespace and a value one past the uint64 maximum.
 */
#include "common/version.hpp"

#include <gtest/gtest.h>

namespace ostrel::updater {
namespace {

TEST(Version, ReadsSemanticVersionsAndRefusesTheRest) {
  // The last valid input is the uint64 maximum; the value one above it appears among the invalid
  // inputs.
  for (const char* valid : {"0.1.0", "1.2.3", "10.20.30", "1.0.0-alpha", "1.0.0-alpha.1",
                            "1.0.0-0.3.7", "1.0.0-x.7.z.92", "1.0.0-rc-1", "1.0.0+20130313144700",
                            "1.0.0-beta+exp.sha.5114f85", "18446744073709551615.0.0"}) {
    const auto version = parseVersion(valid);
    ASSERT_TRUE(version) << valid;
    EXPECT_EQ(version.value().text(), valid);
  }
  for (const char* invalid : {"",
                              "1",
                              "1.2",
                              "1.2.3.4",
                              "01.2.3",
                              "1.02.3",
                              "1.2.03",
                              "v1.2.3",
                              "1.2.3-",
                              "1.2.3-01",
                              "1.2.3-a..b",
                              "1.2.3+",
                              "1.2.3+a..b",
                              "1.2.3-a_b",
                              " 1.2.3",
                              "1.2.3 ",
                              "-1.2.3",
                              "1.-2.3",
                              "18446744073709551616.0.0",
                              "1.2.x"}) {
    EXPECT_FALSE(parseVersion(invalid)) << invalid;
  }
}

TEST(Version, OrdersByPrecedence) {
  // Each is newer than the one before it.
  const char* ascending[] = {
      "0.1.0",      "0.1.1",        "0.2.0-alpha",   "0.2.0-alpha.1", "0.2.0-alpha.beta",
      "0.2.0-beta", "0.2.0-beta.2", "0.2.0-beta.11", "0.2.0-rc.1",    "0.2.0",
      "0.10.0",     "1.0.0",        "2.0.0",         "10.0.0"};
  for (std::size_t i = 1; i < std::size(ascending); ++i) {
    const auto older = parseVersion(ascending[i - 1]).value();
    const auto newer = parseVersion(ascending[i]).value();
    EXPECT_TRUE(isNewer(newer, older)) << ascending[i] << " > " << ascending[i - 1];
    // Both directions are checked, so a comparison that answered greater for every pair would
    // fail.
    EXPECT_FALSE(isNewer(older, newer)) << ascending[i - 1] << " < " << ascending[i];
  }
  const struct {
    const char* a;
    const char* b;
  } same[] = {
      {"1.0.0", "1.0.0"}, {"1.0.0+build.1", "1.0.0+build.2"}, {"1.0.0-rc.1+x", "1.0.0-rc.1"}};
  for (const auto& pair : same) {
    EXPECT_EQ(compare(parseVersion(pair.a).value(), parseVersion(pair.b).value()),
              std::strong_ordering::equal)
        << pair.a << " = " << pair.b;
  }
}

}  // namespace
}  // namespace ostrel::updater
