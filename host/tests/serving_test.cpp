/*
 * Tests how the packaged site answers request paths against the fixture table. percentDecode turns
 * escapes into bytes, and resolve maps any path onto a table entry through a fallback chain that
 * ends at /index.html. PackagedSite then turns the entry into a body, a content type and a policy
 * using the given nonce.
 */
#include <gtest/gtest.h>

#include <random>

#include "fixture.hpp"
#include "serving/resolve.hpp"
#include "serving/site.hpp"

namespace ostrel::serving {
namespace {

const packaged::Table& table() { return packaged::fixtureTable(); }

TEST(PercentDecode, DecodesValidEscapesAndKeepsBrokenOnes) {
  // Valid %XX escapes decode in either case, %00 included; a '%' without two hex digits after it
  // stays literal and decoding resumes right after it, so "%%41" gives "%A". Decoded bytes are not
  // checked as UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/a%20b", "/a b"}, {"%2e%2E", ".."},   {"%E0%A4%A", "\xE0\xA4%A"},    {"%", "%"},
      {"%4", "%4"},       {"%zz%41", "%zzA"}, {"%00", std::string(1, '\0')}, {"100%", "100%"},
      {"%%41", "%A"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(percentDecode(input), expected) << input;
}

TEST(Resolve, FollowsTheFallbackChain) {
  // The query and fragment are dropped and the path is decoded. Then come the exact key,
  // "<path>/index.html" and "<path>.html", with a trailing slash handled alike, so "/404/" gives
  // /404.html. Dot segments, empty segments, NUL bytes, broken UTF-8, a lone '%' and very long
  // paths reach no file and end at /index.html.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app", "/app/index.html"},
      {"/app/", "/app/index.html"},
      {"/app/index.html", "/app/index.html"},
      {"/app/?channelId=5&mode=text", "/app/index.html"},
      {"/app?channelId=5#top", "/app/index.html"},
      {"/login/", "/login/index.html"},
      {"/register", "/register.html"},
      {"/404", "/404.html"},
      {"/404/", "/404.html"},
      {"/404/index.html", "/404/index.html"},
      {"/no-such-page", "/index.html"},
      {"/no-such-page/", "/index.html"},
      {"/no/such/deep/page.html", "/index.html"},
      {"/assets/index-a1b2.js", "/assets/index-a1b2.js"},
      {"/assets/index-a1b2.js?v=1", "/assets/index-a1b2.js"},
      {"/sw%2Ejs", "/sw.js"},
      {"/app%2Findex.html", "/app/index.html"},
      {"/offline.html", "/offline.html"},
      {"/app//", "/index.html"},
      {"//", "/index.html"},
      {"/../", "/index.html"},
      {"/%2e%2e/", "/index.html"},
      {"/%2e%2e/sw.js", "/index.html"},
      {"/assets/../sw.js", "/index.html"},
      {"/%E0%A4%A", "/index.html"},
      {"/%00", "/index.html"},
      {"/sw.js%00", "/index.html"},
      {"/%", "/index.html"},
      {"/" + std::string(200000, 'a'), "/index.html"},
      {"/" + std::string(5000, '/'), "/index.html"},
  };
  for (const auto& [path, expected] : cases) {
    const auto* entry = resolve(table(), path);
    // substr(0, 80) keeps failure messages short for the 200000-byte path.
    ASSERT_NE(entry, nullptr) << path.substr(0, 80);
    EXPECT_EQ(entry->key, expected) << path.substr(0, 80);
  }
}

TEST(Resolve, AnswersOnlyFromTheTableForArbitraryBytes) {
  // A fixed seed makes the random paths the same on every run.
  std::mt19937 random(12345);
  const std::string alphabet = "/%.?#aApP0129eE\\\0\xff";
  for (int round = 0; round < 5000; ++round) {
    std::string path;
    const auto length = random() % 40;
    for (std::size_t i = 0; i < length; ++i) path += alphabet[random() % alphabet.size()];
    const auto* entry = resolve(table(), path);
    ASSERT_NE(entry, nullptr);
    // The pointer must lie inside the table's own entries array, so resolve never answers with an
    // entry it built itself.
    EXPECT_GE(entry, table().entries.data());
    EXPECT_LT(entry, table().entries.data() + table().entries.size());
  }
}

// Without /index.html the final fallback is missing, so resolve gives nullptr and respond fails.
TEST(Resolve, WithoutIndexNothingIsServed) {
  const packaged::Table empty{};
  EXPECT_EQ(resolve(empty, "/anything"), nullptr);
  const PackagedSite site(empty, {}, "n");
  EXPECT_FALSE(site.respond("/"));
}

// Scripts carry no policy, while HTML pages get one starting "default-src 'self'; " and a matching
// meta tag placed right after <head>.
TEST(PackagedSite, AnswersFilesWithTheirTypes) {
  const PackagedSite site(table(), {}, "nonce123");
  auto script = site.respond("/sw.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script.value().contentType, "text/javascript; charset=utf-8");
  EXPECT_EQ(script.value().body, "self.addEventListener('fetch', () => {});\n");
  EXPECT_TRUE(script.value().policy.empty());

  auto page = site.respond("/app/?channelId=1");
  ASSERT_TRUE(page);
  EXPECT_EQ(page.value().key, "/app/index.html");
  EXPECT_EQ(page.value().contentType, "text/html; charset=utf-8");
  EXPECT_TRUE(page.value().policy.starts_with("default-src 'self'; "));
  EXPECT_NE(page.value().body.find("<head><meta http-equiv=\"Content-Security-Policy\""),
            std::string::npos);
}

// The offline page's nonce placeholder is replaced by the site's nonce in its style tag, and no
// placeholder is left behind.
TEST(PackagedSite, GivesTheOfflinePageStyleTheNonce) {
  const PackagedSite site(table(), {}, "Zm9vYmFy");
  auto page = site.respond("/offline.html");
  ASSERT_TRUE(page);
  EXPECT_NE(page.value().body.find("<style nonce=\"Zm9vYmFy\">"), std::string::npos);
  EXPECT_EQ(page.value().body.find("__OSTREL_NONCE__"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::serving
