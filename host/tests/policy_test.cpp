/*
 * Checks the Content-Security-Policy that PackagedSite::respond puts into each HTML page of a
 * table. The meta must be the first child of <head> and hold six directives, with script-src
 * 'self' first and the request's nonce last. script-src must include every script file hash and
 * the hash of every inline script in the served body. The check runs for the fixture table and the
 * shipped one.
 */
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
  // Matches only this exact attribute order and double quoting.
  static const std::regex meta(
      "<meta http-equiv=\"Content-Security-Policy\" content=\"([^\"]*)\">");
  std::smatch match;
  if (!std::regex_search(page, match, meta)) return {};
  std::string text = match[1];
  // Turns the two entities that can appear in the attribute back into & and ".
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
  // `<=` makes an empty text give one empty directive; "a; b" gives "a" and "b". A page without
  // the meta thus fails the size check below.
  while (start <= policyText.size()) {
    const auto end = policyText.find("; ", start);
    out.push_back(policyText.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// Every page of a table gets the meta as the first child of head, allowing
// exactly its own inline scripts, the script files and the nonce.
void expectPagePolicies(const packaged::Table& table) {
  // A fresh nonce for each table; it must end script-src in every page.
  const std::string nonce = makeNonce();
  const serving::PackagedSite site(table, buildOrigins(), nonce);
  std::size_t pages = 0;
  for (const auto& entry : table.entries) {
    if (!packaged::isHtmlFile(entry.key)) continue;
    ++pages;
    auto response = site.respond(entry.key);
    ASSERT_TRUE(response) << entry.key;
    // The served key must be the page requested.
    ASSERT_EQ(response.value().key, entry.key);
    const auto& body = response.value().body;
    // <head> may have attributes in any case, but the meta must follow it directly.
    const std::regex headThenMeta("<head[^>]*><meta http-equiv=\"Content-Security-Policy\"",
                                  std::regex::icase);
    EXPECT_TRUE(std::regex_search(body, headThenMeta)) << entry.key;

    const auto directives = splitDirectives(metaPolicy(body));
    ASSERT_EQ(directives.size(), 6u) << entry.key;
    // Directive 3 is style-src and directive 4 is script-src, so the order of the directives is
    // fixed.
    EXPECT_EQ(directives[3], "style-src 'self' 'unsafe-inline'");
    const auto& scriptSrc = directives[4];
    EXPECT_TRUE(scriptSrc.starts_with("script-src 'self' "));
    EXPECT_TRUE(scriptSrc.ends_with(" 'nonce-" + nonce + "'"));
    for (const auto& hash : table.scriptHashes) {
      EXPECT_NE(scriptSrc.find(hash), std::string::npos) << entry.key;
    }
    // The hashes are taken again from the served body, so adding the meta must not change any
    // inline script.
    for (const auto& script : packaged::inlineScripts(body)) {
      EXPECT_NE(scriptSrc.find(packaged::scriptHashSource(script)), std::string::npos) << entry.key;
    }
    const auto own = packaged::pageScriptHashes(table, entry.key);
    // The served body has exactly as many inline scripts as the table stored for the page, so no
    // script was added.
    EXPECT_EQ(packaged::inlineScripts(body).size(), own.size()) << entry.key;
  }
  // Keeps a table with no pages from passing without any check.
  EXPECT_GT(pages, 0u);
}

TEST(PagePolicy, EveryFixturePageAllowsItsOwnScripts) {
  expectPagePolicies(packaged::fixtureTable());
}

TEST(PagePolicy, EveryShippedPageAllowsItsOwnScripts) { expectPagePolicies(packaged::webTable()); }

}  // namespace
}  // namespace ostrel::policy
