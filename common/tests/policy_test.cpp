/*
 * Tests the policy text, the build origins, nonce generation and page preparation. The page cases
 * pin where the meta element lands. It goes after a head tag in any case, even with a quoted ">"
 * in its attributes, but not after a look-alike tag or inside a comment. With no head it goes
 * after the doctype, and otherwise at the start.
 */
#include "common/policy.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace ostrel::policy {
namespace {

// The expected text pins the directive order and that the file hashes, then page hashes, come
// before the nonce.
TEST(Policy, HasTheDirectivesInOrderWithTheirSources) {
  const Origins origins{.images = {"http://localhost:59000", "https://assets.example"},
                        .connect = {"http://localhost:4000", "wss://api.example"}};
  const std::vector<std::string_view> global{"'sha256-AAA='", "'sha256-BBB='"};
  const std::vector<std::string_view> page{"'sha256-PPP='"};
  EXPECT_EQ(pagePolicy(origins, global, page, "N0nce"),
            "default-src 'self'; "
            "img-src 'self' data: blob: http://localhost:59000 https://assets.example; "
            "media-src 'self' blob:; "
            "style-src 'self' 'unsafe-inline'; "
            "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP=' 'nonce-N0nce'; "
            "connect-src 'self' http://localhost:4000 wss://api.example");
}

// The expectations follow the build settings, so changing the configured ports or production
// origins changes this test's result.
TEST(Policy, OriginsComeFromTheBuildSettings) {
  const auto origins = buildOrigins();
  EXPECT_EQ(origins.images,
            (std::vector<std::string>{"http://localhost:59000", "https://assets.ostrel.app"}));
  EXPECT_EQ(origins.connect,
            (std::vector<std::string>{
                "http://localhost:4000", "ws://localhost:4000", "http://localhost:7880",
                "ws://localhost:7880", "http://localhost:59000", "https://api.ostrel.app",
                "wss://api.ostrel.app", "wss://media.ostrel.app", "https://assets.ostrel.app"}));
}

TEST(Policy, NoncesAreFreshBase64) {
  const auto a = makeNonce();
  const auto b = makeNonce();
  // Two calls must differ; the regex asks for 22 characters plus "==", the standard base64 form of
  // 16 bytes.
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9+/]{22}==")));
}

TEST(PreparePage, PutsTheMetaFirstInHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"P\">";
  // "<head" has no closing ">" and is too short to be found, so the meta goes first. The last head
  // lies inside an unended comment, so the doctype is used.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"<!doctype html><html><head><title>t</title></head></html>",
       "<!doctype html><html><head>" + meta + "<title>t</title></head></html>"},
      {"<HTML><HEAD data-x=\"a>b\">x</HEAD></HTML>",
       "<HTML><HEAD data-x=\"a>b\">" + meta + "x</HEAD></HTML>"},
      {"<html><header></header><head>x</head>",
       "<html><header></header><head>" + meta + "x</head>"},
      {"<!DOCTYPE html><p>no head</p>", "<!DOCTYPE html>" + meta + "<p>no head</p>"},
      {"plain", meta + "plain"},
      {"", meta},
      {"<head", meta + "<head"},
      {"<!-- <head> --><head>x", "<!-- <head> --><head>" + meta + "x"},
      {"<!doctype html><!-- <head>", "<!doctype html>" + meta + "<!-- <head>"},
  };
  for (const auto& [html, expected] : cases)
    EXPECT_EQ(preparePage(html, "P", "n"), expected) << html;
}

// Only nonce attributes in either quote style are filled; the placeholder in script text stays.
// The policy's double quotes and ampersand are escaped, its single quotes are not.
TEST(PreparePage, EscapesThePolicyAndFillsNoncePlaceholders) {
  const auto page = preparePage(
      "<head><style nonce=\"__OSTREL_NONCE__\"></style><style nonce='__OSTREL_NONCE__'></style>"
      "<script>var s = '__OSTREL_NONCE__';</script></head>",
      "a \"b\" & 'c'", "XyZ");
  EXPECT_EQ(page,
            "<head><meta http-equiv=\"Content-Security-Policy\" content=\"a &quot;b&quot; &amp; "
            "'c'\"><style nonce=\"XyZ\"></style><style nonce='XyZ'></style>"
            "<script>var s = '__OSTREL_NONCE__';</script></head>");
}

}  // namespace
}  // namespace ostrel::policy
