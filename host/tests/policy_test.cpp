#include "common/policy.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/content_type.hpp"
#include "common/inline_scripts.hpp"
#include "fixture.hpp"
#include "serving/site.hpp"

namespace ostrel::policy {
namespace {

// The content of the policy meta element, unescaped.
std::string metaPolicy(const std::string& page) {
  static const std::regex meta(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  std::smatch match;
  if (!std::regex_search(page, match, meta)) return {};
  std::string text = match[1];
  for (const auto& [from, to] : {std::pair{"&amp;", "&"}, std::pair{"&quot;", "\""}}) {
    for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
      text.replace(pos, std::string_view(from).size(), to);
    }
  }
  return text;
}

std::vector<std::string> splitDirectives(const std::string& policyText) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= policyText.size()) {
    const auto end = policyText.find("; ", start);
    out.push_back(policyText.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

TEST(Policy, HasTheDirectivesInOrderWithTheirSources) {
  const Origins origins{.images = {"http://localhost:59000", "https://assets.example"},
                        .connect = {"http://localhost:4000", "wss://api.example"}};
  const std::vector<std::string_view> global{"'sha256-AAA='", "'sha256-BBB='"};
  const std::vector<std::string_view> page{"'sha256-PPP='"};
  EXPECT_EQ(splitDirectives(pagePolicy(origins, global, page, "N0nce")),
            (std::vector<std::string>{
                "default-src 'self'",
                "img-src 'self' data: blob: http://localhost:59000 https://assets.example",
                "media-src 'self' blob:",
                "style-src 'self' 'unsafe-inline'",
                "script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-PPP=' 'nonce-N0nce'",
                "connect-src 'self' http://localhost:4000 wss://api.example",
            }));
}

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
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex("[A-Za-z0-9+/]{22}==")));
}

TEST(PreparePage, PutsTheMetaFirstInHead) {
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"P\">";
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

// Every page of a table gets the meta as the first child of head, allowing
// exactly its own inline scripts, the script files and the nonce.
void expectPagePolicies(const packaged::Table& table) {
  const std::string nonce = makeNonce();
  const serving::PackagedSite site(table, buildOrigins(), nonce);
  std::size_t pages = 0;
  for (const auto& entry : table.entries) {
    if (!packaged::isHtmlFile(entry.key)) continue;
    ++pages;
    auto response = site.respond(entry.key);
    ASSERT_TRUE(response) << entry.key;
    ASSERT_EQ(response.value().key, entry.key);
    const auto& body = response.value().body;
    const std::regex headThenMeta("<head[^>]*><meta http-equiv=\"Content-Security-Policy\"",
                                  std::regex::icase);
    EXPECT_TRUE(std::regex_search(body, headThenMeta)) << entry.key;

    const auto directives = splitDirectives(metaPolicy(body));
    ASSERT_EQ(directives.size(), 6u) << entry.key;
    EXPECT_EQ(directives[3], "style-src 'self' 'unsafe-inline'");
    const auto& scriptSrc = directives[4];
    EXPECT_TRUE(scriptSrc.starts_with("script-src 'self' "));
    EXPECT_TRUE(scriptSrc.ends_with(" 'nonce-" + nonce + "'"));
    for (const auto& hash : table.scriptHashes) {
      EXPECT_NE(scriptSrc.find(hash), std::string::npos) << entry.key;
    }
    for (const auto& script : packaged::inlineScripts(body)) {
      EXPECT_NE(scriptSrc.find(packaged::scriptHashSource(script)), std::string::npos) << entry.key;
    }
    const auto own = packaged::pageScriptHashes(table, entry.key);
    EXPECT_EQ(packaged::inlineScripts(body).size(), own.size()) << entry.key;
  }
  EXPECT_GT(pages, 0u);
}

TEST(PagePolicy, EveryFixturePageAllowsItsOwnScripts) {
  expectPagePolicies(packaged::fixtureTable());
}

TEST(PagePolicy, EveryShippedPageAllowsItsOwnScripts) { expectPagePolicies(packaged::webTable()); }

}  // namespace
}  // namespace ostrel::policy
