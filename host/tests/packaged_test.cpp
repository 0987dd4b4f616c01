/*
 * Tests the packaging helpers and the packed tables. inlineScripts finds the texts of script
 * elements without src. scriptHashSource builds the CSP hash source of a text. contentTypeFor maps
 * a file's extension to a type. A Table keeps entries sorted by key, each decompressing to its
 * source file, with per-file and per-page script hashes. The fixture table is checked against the
 * fixture files, and the shipped webTable only for consistency with its own contents.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/content_type.hpp"
#include "common/inline_scripts.hpp"
#include "fixture.hpp"
#include "serving/brotli.hpp"

namespace ostrel::packaged {
namespace {

std::string readFixture(std::string_view key) {
  // Keys start with '/'; dropping it keeps the joined path inside the fixture folder, since
  // joining an absolute path would replace the folder.
  std::ifstream in(std::filesystem::path(OSTREL_FIXTURE_DIR) / std::string(key.substr(1)),
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(InlineScripts, FindsTheTextsOfScriptsWithoutSrc) {
  struct Case {
    std::string html;
    std::vector<std::string> expected;
  };
  // Only an attribute named src, in any case, excludes a script; data-src does not. A '>' inside
  // quotes does not end the tag, and only a full closing tag ends the text. CR and CRLF become LF,
  // comments are skipped, an unclosed script gives nothing, and an empty script gives "".
  const std::vector<Case> cases{
      {"<head><script>a()</script></head>", {"a()"}},
      {"<SCRIPT type=\"module\">b()</SCRIPT >", {"b()"}},
      {"<script src=\"/x.js\"></script><script>c()</script>", {"c()"}},
      {"<script data-src=\"x\">d()</script>", {"d()"}},
      {"<script SRC='/x.js' >ignored</script>", {}},
      {"<script data-x=\"a>b\">e()</script>", {"e()"}},
      {"<script>x = '</scrip' + 't>';</script>", {"x = '</scrip' + 't>';"}},
      {"<script>\r\nf()\rg()\r\n</script>", {"\nf()\ng()\n"}},
      {"<scripts>no</scripts><noscript>no</noscript>", {}},
      {"<!-- <script>commented()</script> --><script>h()</script>", {"h()"}},
      {"<script>never closed", {}},
      {"<script", {}},
      {"<script>first</script><p>text</p><script></script>", {"first", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inlineScripts(c.html), c.expected) << c.html;
  }
}

TEST(InlineScripts, HashSourceIsBase64OfSha256) {
  // The expected values are base64 of the SHA-256 digest, wrapped as 'sha256-…' with the quotes
  // included.
  EXPECT_EQ(scriptHashSource(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(scriptHashSource("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
}

TEST(ContentType, FollowsTheExtension) {
  EXPECT_EQ(contentTypeFor("/login/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/assets/index-1.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/assets/index-1.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/manifest.webmanifest"), "application/manifest+json");
  EXPECT_EQ(contentTypeFor("/brand-mark.svg"), "image/svg+xml");
  EXPECT_EQ(contentTypeFor("/a.dir/README"), "application/octet-stream");
  EXPECT_EQ(contentTypeFor("/noext"), "application/octet-stream");
}

TEST(PackedTable, HoldsEveryFixtureFileSortedAndIntact) {
  const auto& table = fixtureTable();
  // Twelve files are packed from the fixture folder.
  ASSERT_EQ(table.entries.size(), 12u);
  for (std::size_t i = 1; i < table.entries.size(); ++i) {
    // Keys must strictly increase, which rules out duplicates and keeps the keyed lookup below
    // consistent.
    EXPECT_LT(table.entries[i - 1].key, table.entries[i].key);
  }
  for (const auto& entry : table.entries) {
    auto bytes = serving::decompress(entry);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_EQ(bytes.value(), readFixture(entry.key)) << entry.key;
    EXPECT_EQ(entry.contentType, contentTypeFor(entry.key));
    // find returns a pointer to the stored entry itself, not to a copy.
    EXPECT_EQ(find(table, entry.key), &entry);
  }
  EXPECT_EQ(find(table, "/missing"), nullptr);
  // Keys carry a leading '/', so the same name without it is not found.
  EXPECT_EQ(find(table, "index.html"), nullptr);
}

TEST(PackedTable, HashesEveryScriptFileAndEveryPagesInlineScripts) {
  const auto& table = fixtureTable();
  // Hashes follow key order, so /assets/… comes before /sw.js.
  ASSERT_EQ(table.scriptHashes.size(), 2u);  // the bundle and /sw.js
  EXPECT_EQ(table.scriptHashes[0], scriptHashSource(readFixture("/assets/index-a1b2.js")));
  EXPECT_EQ(table.scriptHashes[1], scriptHashSource(readFixture("/sw.js")));

  EXPECT_EQ(table.pages.size(), 7u);
  EXPECT_TRUE(pageScriptHashes(table, "/offline.html").empty());
  const auto login = pageScriptHashes(table, "/login/index.html");
  ASSERT_EQ(login.size(), 1u);
  // The login page's one inline script, hashed from the fixture file's own text.
  EXPECT_EQ(login[0], scriptHashSource(inlineScripts(readFixture("/login/index.html"))[0]));
  const auto two = pageScriptHashes(table, "/register.html");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], scriptHashSource("window.a = 1;"));
  // The text split as "</scrip" + "t>" stays a single script.
  EXPECT_EQ(two[1], scriptHashSource("window.b = \"</scrip\" + \"t>\";"));
  // A non-HTML file has no page entry, so it gets an empty list.
  EXPECT_TRUE(pageScriptHashes(table, "/sw.js").empty());
}

TEST(PackedTable, TheShippedTableIsConsistent) {
  // The shipped contents are not known here, so only their agreement with each other is checked.
  const auto& table = webTable();
  ASSERT_NE(find(table, "/index.html"), nullptr);
  std::size_t scripts = 0;
  for (const auto& entry : table.entries) {
    auto bytes = serving::decompress(entry);
    ASSERT_TRUE(bytes) << entry.key;
    if (isScriptFile(entry.key)) ++scripts;
    if (isHtmlFile(entry.key)) {
      const auto texts = inlineScripts(bytes.value());
      const auto hashes = pageScriptHashes(table, entry.key);
      // Each page must have exactly one stored hash per inline script, in the same order.
      ASSERT_EQ(hashes.size(), texts.size()) << entry.key;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(hashes[i], scriptHashSource(texts[i])) << entry.key;
      }
    }
  }
  // scriptHashes holds exactly one hash per script file.
  EXPECT_EQ(table.scriptHashes.size(), scripts);
}

}  // namespace
}  // namespace ostrel::packaged
