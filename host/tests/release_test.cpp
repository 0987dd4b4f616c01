/*
 * Tests the updater's release checking: expanding the endpoint template, naming the build
 * platform, validating RFC 3339 dates, and reading the update server's HTTP answer as no update,
 * an error or a newer release. Every answer is judged against a running version of 0.1.0 and the
 * Linux x86_64 tarball keys.
 */
#include "updater/release.hpp"

#include <gtest/gtest.h>

namespace ostrel::updater {
namespace {

// .value() runs during static initialisation, so this version must parse; answers are only
// releases when strictly newer than it.
const Version kCurrent = parseVersion("0.1.0").value();
// Lookup keys come in preference order, the one naming the installer kind first, as
// NamesThisPlatform checks.
const std::vector<std::string> kKeys = platformKeys("linux", "x86_64", "tarball");

// Placeholders are replaced whether written with braces or as percent escapes in either case;
// unknown names, an unclosed {{arch} and a half escape stay exactly as written.
TEST(Endpoint, ExpandsPlainAndPercentEncodedPlaceholders) {
  const struct {
    const char* name;
    const char* pattern;
    const char* expected;
  } cases[] = {
      {"the build's template", "/v1/releases/velkan/{{target}}/{{arch}}/{{current_version}}",
       "/v1/releases/velkan/linux/x86_64/0.1.0-rc.1"},
      {"percent-encoded", "/r/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
       "/r/linux/x86_64/0.1.0-rc.1"},
      {"lower-case escapes", "/r/%7b%7btarget%7d%7d", "/r/linux"},
      {"in a query", "/check?v={{current_version}}&t={{target}}", "/check?v=0.1.0-rc.1&t=linux"},
      {"unknown and broken placeholders stay", "/{{os}}/{{arch}/%7B%7Barch",
       "/{{os}}/{{arch}/%7B%7Barch"},
      {"repeated", "{{arch}}{{arch}}", "x86_64x86_64"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expandEndpoint(c.pattern, "linux", "x86_64", "0.1.0-rc.1"), c.expected) << c.name;
  }
  // Substituted values are percent-encoded ('+' to %2B, '/' to %2F, space to %20) while '.' stays;
  // the template's own characters are left alone.
  EXPECT_EQ(expandEndpoint("/{{current_version}}", "linux", "x86_64", "1.0.0+a/b c"),
            "/1.0.0%2Ba%2Fb%20c");
}

TEST(Endpoint, NamesThisPlatform) {
  EXPECT_EQ(buildTarget(), "linux");
  const std::string arch(buildArch());
  // Any of the four names is accepted, since the answer depends on the machine building the tests.
  EXPECT_TRUE(arch == "x86" || arch == "x86_64" || arch == "arm" || arch == "aarch64") << arch;
  EXPECT_EQ(kKeys, (std::vector<std::string>{"linux-x86_64-tarball", "linux-x86_64"}));
}

TEST(ReleaseRecord, ReadsDatesAsRfc3339Only) {
  // Accepted: lower-case t and z, a leap second, 29 February of the leap year 2024, fractional
  // seconds and numeric offsets with a colon.
  for (const char* valid : {"2026-05-01T12:00:00Z", "2026-05-01t12:00:00z", "2024-02-29T23:59:60Z",
                            "2026-05-01T12:00:00.123456+03:00", "2026-12-31T00:00:00-11:30"}) {
    EXPECT_TRUE(isRfc3339DateTime(valid)) << valid;
  }
  // Refused: date only, space separator, no offset, no seconds, month 13, 29 February of 2025, 31
  // April, hour 24, minute 60, a dot without digits, an offset without colon or with hour 24,
  // other formats, a Unix time and a trailing space.
  for (const char* invalid :
       {"", "2026-05-01", "2026-05-01 12:00:00Z", "2026-05-01T12:00:00", "2026-05-01T12:00Z",
        "2026-13-01T12:00:00Z", "2025-02-29T12:00:00Z", "2026-04-31T12:00:00Z",
        "2026-05-01T24:00:00Z", "2026-05-01T12:60:00Z", "2026-05-01T12:00:00.Z",
        "2026-05-01T12:00:00+0300", "2026-05-01T12:00:00+24:00", "May 1, 2026", "1777636800",
        "2026-05-01T12:00:00Z "}) {
    EXPECT_FALSE(isRfc3339DateTime(invalid)) << invalid;
  }
}

// The answer as "none", "error: ..." or "<version> <url> <signature> <date>".
std::string read(int status, const std::string& body) {
  // Flattens the result into one string so each case is a single comparison; a missing pub_date
  // shows as "-", and a raw JSON copy that is not the body verbatim is flagged.
  const auto answer = readReleaseAnswer(status, body, kCurrent, kKeys);
  if (!answer) return "error: " + answer.error();
  if (!answer.value()) return "none";
  const auto& r = *answer.value();
  return r.version.text() + " " + r.url + " " + r.signature + " " + r.pubDate.value_or("-") +
         (r.rawJson == body ? "" : " (raw differs)");
}

// Only 200 is parsed; 204 means no update whatever the body, and every other status, redirects
// included, is an error.
TEST(ReleaseRecord, ReadsEveryFormOfTheAnswer) {
  const std::string url = "\"url\":\"http://localhost:4000/p.tar.gz\"";
  const std::string sig = "\"signature\":\"c2ln\"";
  // The version check comes before the url and signature checks, so a not-newer answer needs
  // neither; 0.1.0-rc.1 ranks below 0.1.0. A matching platforms entry replaces the top-level url
  // and signature rather than merging with them, so an entry missing either field fails even when
  // the top level has it. Keys are tried in kKeys order, and the not-found error names the plain
  // key.
  const struct {
    const char* name;
    int status;
    std::string body;
    std::string expected;
  } cases[] = {
      {"no content", 204, "", "none"},
      {"no content ignores a body", 204, "not json", "none"},
      {"top level", 200, "{\"version\":\"0.1.1\"," + url + "," + sig + "}",
       "0.1.1 http://localhost:4000/p.tar.gz c2ln -"},
      {"name for version", 200, "{\"name\":\"0.2.0\"," + url + "," + sig + "}",
       "0.2.0 http://localhost:4000/p.tar.gz c2ln -"},
      {"version wins over name", 200,
       "{\"version\":\"0.3.0\",\"name\":\"Ostrel 0.3\"," + url + "," + sig + "}",
       "0.3.0 http://localhost:4000/p.tar.gz c2ln -"},
      {"with date and notes", 200,
       "{\"version\":\"0.1.1\",\"notes\":\"n\",\"pub_date\":\"2026-05-01T12:00:00Z\"," + url + "," +
           sig + "}",
       "0.1.1 http://localhost:4000/p.tar.gz c2ln 2026-05-01T12:00:00Z"},
      {"platforms, exact key", 200,
       "{\"version\":\"0.1.1\",\"platforms\":{\"windows-x86_64\":{\"url\":\"w\",\"signature\":"
       "\"w\"},"
       "\"linux-x86_64\":{\"url\":\"l\",\"signature\":\"s\"}}}",
       "0.1.1 l s -"},
      {"platforms, installer kind first", 200,
       "{\"version\":\"0.1.1\",\"platforms\":{\"linux-x86_64\":{\"url\":\"l\",\"signature\":\"s\"},"
       "\"linux-x86_64-tarball\":{\"url\":\"t\",\"signature\":\"ts\"}}}",
       "0.1.1 t ts -"},
      {"platforms win over the top level", 200,
       "{\"version\":\"0.1.1\"," + url + "," + sig +
           ",\"platforms\":{\"linux-x86_64\":{\"url\":\"l\",\"signature\":\"s\"}}}",
       "0.1.1 l s -"},
      {"same version", 200, "{\"version\":\"0.1.0\"," + url + "," + sig + "}", "none"},
      {"older version", 200, "{\"version\":\"0.0.9\"," + url + "," + sig + "}", "none"},
      {"pre-release of the running version", 200,
       "{\"version\":\"0.1.0-rc.1\"," + url + "," + sig + "}", "none"},
      {"not newer needs no url", 200, "{\"version\":\"0.1.0\"}", "none"},
      {"missing url", 200, "{\"version\":\"0.1.1\"," + sig + "}",
       "error: the `url` field was not set on the updater response"},
      {"empty url", 200, "{\"version\":\"0.1.1\",\"url\":\"\"," + sig + "}",
       "error: the `url` field was not set on the updater response"},
      {"missing signature", 200, "{\"version\":\"0.1.1\"," + url + "}",
       "error: the `signature` field was not set on the updater response"},
      {"platform entry without url", 200,
       "{\"version\":\"0.1.1\"," + url + ",\"platforms\":{\"linux-x86_64\":{\"signature\":\"s\"}}}",
       "error: the `url` field was not set on the updater response"},
      {"platform entry without signature", 200,
       "{\"version\":\"0.1.1\",\"platforms\":{\"linux-x86_64\":{\"url\":\"l\"}}}",
       "error: the `signature` field was not set on the updater response"},
      {"other platforms only", 200,
       "{\"version\":\"0.1.1\",\"platforms\":{\"windows-x86_64\":{\"url\":\"w\",\"signature\":"
       "\"w\"}}}",
       "error: the platform `linux-x86_64` was not found on the response `platforms` object"},
      {"platforms not an object", 200, "{\"version\":\"0.1.1\",\"platforms\":[]}",
       "error: the `platforms` field must be an object"},
      {"bad date", 200,
       "{\"version\":\"0.1.1\",\"pub_date\":\"2026-05-01 12:00\"," + url + "," + sig + "}",
       "error: the `pub_date` field is not an RFC 3339 date-time"},
      {"date not text", 200, "{\"version\":\"0.1.1\",\"pub_date\":1," + url + "," + sig + "}",
       "error: the `pub_date` field must be text"},
      {"no version", 200, "{" + url + "," + sig + "}",
       "error: the `version` field was not set on the updater response"},
      {"bad version", 200, "{\"version\":\"v0.1.1\"," + url + "," + sig + "}",
       "error: invalid version \"v0.1.1\""},
      {"version not text", 200, "{\"version\":11," + url + "," + sig + "}",
       "error: the `version` field must be text"},
      {"not json", 200, "<html>", "error: the update server's answer is not a JSON object"},
      {"not an object", 200, "[]", "error: the update server's answer is not a JSON object"},
      {"empty body", 200, "", "error: the update server's answer is not a JSON object"},
      {"server error", 500, "{}", "error: the update server answered with status 500"},
      {"not found", 404, "", "error: the update server answered with status 404"},
      {"redirect status", 302, "", "error: the update server answered with status 302"},
  };
  // The case name tags any failure, since many cases share the same expected text.
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.status, c.body), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace ostrel::updater
