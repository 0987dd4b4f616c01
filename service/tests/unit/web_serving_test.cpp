// The web listener's request handling without a network: which file a
// request path names, that nothing outside the served directory is ever
// read, and the headers of each kind of answer.
#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/inline_scripts.hpp"
#include "web/downloads.hpp"
#include "web/request_path.hpp"
#include "web/web_files.hpp"
#include "web/web_site.hpp"

namespace ostrel::web {
namespace {

namespace fs = std::filesystem;
namespace bhttp = boost::beast::http;

// A request target and the relative path it should map to.
struct PathCase {
  const char* target;
  std::optional<std::string> relative;  // nullopt: refused as a bad request
};

TEST(WebRequestPath, MapsTargetsAndRefusesHostileOnes) {
  // Percent escapes are decoded before the checks, so "%2F" becomes a separator and "%2e%2e" a
  // refused ".." segment. Leading slashes are dropped, so "//etc/passwd" stays under the root.
  // Query and fragment are stripped, and one trailing slash is removed, so "/app//" gives "app/".
  // "." and names that merely start with dots pass; NUL, malformed escapes and targets that are
  // not origin-form are refused.
  const PathCase cases[] = {
      {"/", "index.html"},
      {"/?next=/app/", "index.html"},
      {"/app/", "app"},
      {"/app", "app"},
      {"/app/?channelId=1&mode=text#top", "app"},
      {"/login/index.html", "login/index.html"},
      {"/assets/index-A1.js", "assets/index-A1.js"},
      {"/%61pp/", "app"},
      {"/with%20space.txt", "with space.txt"},
      {"/app//", "app/"},
      {"//etc/passwd", "etc/passwd"},
      {"/%2Fetc%2Fpasswd", "etc/passwd"},
      {"/...", "..."},
      {"/..foo/bar", "..foo/bar"},
      {"/a/./b", "a/./b"},
      // refused
      {"/..", std::nullopt},
      {"/../", std::nullopt},
      {"/../etc/passwd", std::nullopt},
      {"/assets/../../etc/passwd", std::nullopt},
      {"/%2e%2e/etc/passwd", std::nullopt},
      {"/%2E%2E%2Fetc%2Fpasswd", std::nullopt},
      {"/a/%2e%2e", std::nullopt},
      {"/a%2F..%2F..%2Fb", std::nullopt},
      {"/index.html%00.js", std::nullopt},
      {"/bad%", std::nullopt},
      {"/bad%4", std::nullopt},
      {"/bad%zz", std::nullopt},
      {"/bad%%41", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"app/", std::nullopt},
      {"http://evil.example/app/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto result = relative_path(c.target);
    // On a mismatch the message shows the mapped path or the error.
    ASSERT_EQ(result.ok(), c.relative.has_value()) << (result ? *result : result.error());
    if (c.relative) {
      EXPECT_EQ(*result, *c.relative);
    }
  }
}

TEST(WebDownloads, NamesOnlyPlainFilesDirectlyInTheDirectory) {
  struct Case {
    const char* relative;             // as relative_path() gives it
    std::optional<std::string> name;  // nullopt: not a download; "": names nothing
  };
  // nullopt means the path is not under downloads/ as a whole segment ("downloadsx/" is not). An
  // empty name means it is under it but is not a single plain file name: nested, hidden, "..", or
  // containing backslashes, spaces, quotes or CR/LF.
  const Case cases[] = {
      {"downloads/ostrel_0.1.0_amd64.deb", "ostrel_0.1.0_amd64.deb"},
      {"downloads/Ostrel-Linux-x86_64.tar.gz.minisig", "Ostrel-Linux-x86_64.tar.gz.minisig"},
      {"downloads", ""},
      {"downloads/inner/file.deb", ""},
      {"downloads//etc/passwd", ""},
      {"downloads/.hidden", ""},
      {"downloads/..", ""},
      {"downloads/a\\..\\b", ""},
      {"downloads/a b.deb", ""},
      {"downloads/a\"b.deb", ""},
      {"downloads/ostrel\r\nX-Injected: 1", ""},
      {"downloadsx/file.deb", std::nullopt},
      {"download/index.html", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(download_name(c.relative), c.name);
  }
}

TEST(WebDownloads, ContentTypesByName) {
  EXPECT_EQ(download_content_type("ostrel_0.1.0_amd64.deb"),
            "application/vnd.debian.binary-package");
  EXPECT_EQ(download_content_type("Ostrel-Linux-x86_64.tar.gz"), "application/gzip");
  // The last extension decides: "x.deb.minisig" is text, and ".tar.gz" is gzip.
  EXPECT_EQ(download_content_type("x.deb.minisig"), "text/plain; charset=utf-8");
  EXPECT_EQ(download_content_type("Ostrel-Windows-x64-Setup.exe"),
            "application/vnd.microsoft.portable-executable");
  EXPECT_EQ(download_content_type("notes"), "application/octet-stream");
}

TEST(WebRequestPath, TriesThePathThenHtmlThenIndex) {
  // Candidates in order: the exact path, then with .html appended, then as a directory's
  // index.html.
  EXPECT_EQ(candidate_files("app"),
            (std::vector<std::string>{"app", "app.html", "app/index.html"}));
}

class WebDirectory : public ::testing::Test {
 protected:
  // Builds base_/site as the served root with secret.txt one level above it. leak.txt and up/ are
  // symlinks that lead out of the root, and inside.html is a symlink whose target stays inside.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    std::string pattern = (fs::temp_directory_path() / "ostrel-web-unit-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern then holds the created directory's path.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "site";
    fs::create_directories(root_ / "app");
    fs::create_directories(root_ / "assets");
    write("index.html", "<!doctype html><html><head></head><body>landing</body></html>");
    // The 404 page carries its own inline script so the policy test can check that one page's hash
    // does not appear in another page's policy.
    write("404.html", "<!doctype html><html><head><script>window.a=1</script></head></html>");
    write("app/index.html",
          "<!doctype html><html><head><script>window.b=2</script>"
          "<style nonce=\"__OSTREL_NONCE__\">p{}</style></head></html>");
    write("assets/main-1.js", "console.log(1)");
    write("sw.js", "self.x=1");
    write("manifest.webmanifest", "{}");
    // Outside the served directory.
    std::ofstream(base_ / "secret.txt") << "secret";
    fs::create_symlink(base_ / "secret.txt", root_ / "leak.txt");
    fs::create_directory_symlink(base_, root_ / "up");
    fs::create_symlink(root_ / "index.html", root_ / "inside.html");
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const std::string& relative, const std::string& text) {
    std::ofstream(root_ / relative, std::ios::binary | std::ios::trunc) << text;
  }

  // Calls respond directly with no network; If-None-Match is set only when one is given.
  http::Response get(WebSite& site, std::string target, bhttp::verb verb = bhttp::verb::get,
                     std::string if_none_match = {}) {
    http::Request request{verb, target, 11};
    if (!if_none_match.empty()) request.set(bhttp::field::if_none_match, if_none_match);
    return site.respond(request);
  }

  fs::path base_;
  fs::path root_;
};

TEST_F(WebDirectory, NeverReadsOutsideTheDirectory) {
  auto files = WebFiles::open(root_);
  ASSERT_TRUE(files) << files.error();
  for (const char* relative :
       {"leak.txt", "up/secret.txt", "up/site/../secret.txt", "app", "missing.html", "app/x/y"}) {
    SCOPED_TRACE(relative);
    // An error result means the lookup failed, while a null file means not found. Escaping
    // symlinks, the bare directory "app", missing files and deeper missing paths must all be not
    // found rather than errors.
    auto file = files->find(relative);
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(*file, nullptr);
  }
  auto inside = files->find("inside.html");
  ASSERT_TRUE(inside && *inside);
  EXPECT_NE((*inside)->bytes.find("landing"), std::string::npos);
}

TEST_F(WebDirectory, AnswersWithStatusAndTheRightFile) {
  auto site = WebSite::open(root_);
  ASSERT_TRUE(site) << site.error();
  struct Case {
    const char* target;
    unsigned status;
    const char* body_part;
  };
  // "/index" is served through the "index.html" candidate. Escaping symlinks get the 404 page, and
  // refused paths get a plain 400 "Bad request".
  const Case cases[] = {
      {"/", 200, "landing"},
      {"/app/", 200, "window.b"},
      {"/app", 200, "window.b"},
      {"/index", 200, "landing"},
      {"/nowhere/", 404, "window.a"},
      {"/leak.txt", 404, "window.a"},
      {"/up/secret.txt", 404, "window.a"},
      {"/../secret.txt", 400, "Bad request"},
      {"/%2e%2e/secret.txt", 400, "Bad request"},
      {"/x%00", 400, "Bad request"},
      {"/%zz", 400, "Bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto response = get(*site, c.target);
    EXPECT_EQ(response.result_int(), c.status);
    EXPECT_NE(response.body().find(c.body_part), std::string::npos) << response.body();
    // No answer may leak the outside file, and each one carries nosniff.
    EXPECT_EQ(response.body().find("secret"), std::string::npos);
    EXPECT_EQ(response["X-Content-Type-Options"], "nosniff");
  }
  auto post = get(*site, "/", bhttp::verb::post);
  EXPECT_EQ(post.result_int(), 405);
  // Methods other than GET and HEAD are refused with 405 and an Allow header.
  EXPECT_EQ(post[bhttp::field::allow], "GET, HEAD");
}

TEST_F(WebDirectory, WithoutANotFoundPageAnswersPlainNotFound) {
  fs::remove(root_ / "404.html");
  auto site = WebSite::open(root_);
  ASSERT_TRUE(site);
  auto response = get(*site, "/nowhere");
  EXPECT_EQ(response.result_int(), 404);
  EXPECT_EQ(response[bhttp::field::content_type], "text/plain; charset=utf-8");
}

TEST_F(WebDirectory, PagesCarryThePolicyAndAFreshNonce) {
  auto site = WebSite::open(root_);
  ASSERT_TRUE(site);
  auto first = get(*site, "/app/");
  auto second = get(*site, "/app/");
  const std::string policy(first["Content-Security-Policy"]);
  // The page policy lists hashes for every script file in the build and for its own inline script.
  EXPECT_TRUE(policy.starts_with("default-src 'self'; img-src 'self' data: blob:")) << policy;
  EXPECT_NE(policy.find("style-src 'self' 'unsafe-inline'; script-src 'self'"), std::string::npos);
  for (const char* text : {"console.log(1)", "self.x=1", "window.b=2"}) {
    EXPECT_NE(policy.find(packaged::scriptHashSource(text)), std::string::npos) << text;
  }
  EXPECT_EQ(policy.find(packaged::scriptHashSource("window.a=1")),
            std::string::npos);  // another page's

  const auto nonce_of = [](const http::Response& r) {
    const std::string p(r["Content-Security-Policy"]);
    const auto at = p.find("'nonce-");
    // The 7 skips the length of "'nonce-"; the nonce runs to the next quote.
    return p.substr(at + 7, p.find('\'', at + 7) - at - 7);
  };
  // Each response gets a new nonce that is written into the page body in place of the placeholder,
  // yet the ETag stays the same, so the tag does not depend on the nonce.
  EXPECT_NE(nonce_of(first), nonce_of(second));
  EXPECT_NE(first.body().find("nonce=\"" + nonce_of(first) + "\""), std::string::npos);
  EXPECT_EQ(first.body().find("__OSTREL_NONCE__"), std::string::npos);
  EXPECT_EQ(first[bhttp::field::etag], second[bhttp::field::etag]);
  EXPECT_EQ(first[bhttp::field::cache_control], "no-cache");

  // Asset files carry no policy and a year-long immutable cache, while sw.js is revalidated on
  // every load.
  auto script = get(*site, "/assets/main-1.js");
  EXPECT_EQ(script["Content-Security-Policy"], "");
  EXPECT_EQ(script[bhttp::field::content_type], "text/javascript; charset=utf-8");
  EXPECT_EQ(script[bhttp::field::cache_control], "public, max-age=31536000, immutable");
  EXPECT_EQ(get(*site, "/sw.js")[bhttp::field::cache_control], "no-cache");
  EXPECT_EQ(get(*site, "/manifest.webmanifest")[bhttp::field::content_type],
            "application/manifest+json");
}

TEST_F(WebDirectory, EntityTagsFollowTheFilesOnDisk) {
  auto site = WebSite::open(root_);
  ASSERT_TRUE(site);
  const std::string page_tag(get(*site, "/app/")[bhttp::field::etag]);
  const std::string script_tag(get(*site, "/sw.js")[bhttp::field::etag]);
  ASSERT_FALSE(script_tag.empty());

  EXPECT_EQ(get(*site, "/sw.js", bhttp::verb::get, script_tag).result_int(), 304);
  // A matching tag anywhere in an If-None-Match list gives 304.
  EXPECT_EQ(get(*site, "/sw.js", bhttp::verb::get, "\"other\", " + script_tag).result_int(), 304);
  EXPECT_EQ(get(*site, "/sw.js", bhttp::verb::get, "\"other\"").result_int(), 200);
  // Pages are answered in full with a new nonce even when the tag matches.
  EXPECT_EQ(get(*site, "/app/", bhttp::verb::get, page_tag).result_int(), 200);

  // A script anywhere in the build changes every page's tag.
  write("assets/main-2.js", "console.log(2)");
  const std::string page_tag2(get(*site, "/app/")[bhttp::field::etag]);
  EXPECT_NE(page_tag2, page_tag);
  write("sw.js", "self.x=2;");
  EXPECT_NE(get(*site, "/sw.js")[bhttp::field::etag], script_tag);
  EXPECT_EQ(get(*site, "/sw.js", bhttp::verb::get, script_tag).result_int(), 200);
  std::ofstream(root_ / "app/index.html", std::ios::app) << "<!-- next -->";
  EXPECT_NE(get(*site, "/app/")[bhttp::field::etag], page_tag2);
}

TEST_F(WebDirectory, HeadHasTheHeadersAndLengthOfGet) {
  auto site = WebSite::open(root_);
  ASSERT_TRUE(site);
  // HEAD sends no body but reports the GET length, 14 bytes for "console.log(1)", and pages keep
  // their policy header.
  auto head = get(*site, "/assets/main-1.js", bhttp::verb::head);
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(head[bhttp::field::content_length],
            std::to_string(std::string("console.log(1)").size()));
  auto page = get(*site, "/app/", bhttp::verb::head);
  EXPECT_NE(page["Content-Security-Policy"], "");
}

TEST_F(WebDirectory, RefusesToServeAMissingDirectoryOrAFile) {
  // Opening fails both for a directory that does not exist and for a path that names a file.
  EXPECT_FALSE(WebFiles::open(base_ / "missing"));
  EXPECT_FALSE(WebSite::open(root_ / "index.html"));
}

}  // namespace
}  // namespace ostrel::web
