// Crypto helpers (TOTP against the RFC 6238 vectors, base32, sealing), the
// router, query parsing, configuration and the migrations on a real file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "accounts/sessions.hpp"
#include "accounts/totp.hpp"
#include "api/app.hpp"
#include "api/schema.hpp"
#include "core/config.hpp"
#include "core/crypto.hpp"
#include "core/database.hpp"
#include "http/router.hpp"
#include "temp_dir.hpp"

using namespace ostrel;

using unit_test::TempDir;

// Each time is checked at eight digits, and the default length must give the same code with its
// first two digits dropped. At time 59, for example, 94287082 must become 287082.
TEST(Totp, Rfc6238Vectors) {
  // The test stops here if initialise fails, because every later check calls into crypto.
  ASSERT_TRUE(crypto::initialise());
  std::string seed = "12345678901234567890";
  // The secret is the 20 ASCII bytes of the seed string, used as they are.
  crypto::Bytes secret(seed.begin(), seed.end());
  // The last time, 20000000000, does not fit in 32 bits, which is why the times are std::int64_t.
  const std::pair<std::int64_t, const char*> vectors[] = {
      {59, "94287082"},         {1111111109, "07081804"}, {1111111111, "14050471"},
      {1234567890, "89005924"}, {2000000000, "69279037"}, {20000000000, "65353130"},
  };
  for (const auto& [time, code] : vectors) {
    EXPECT_EQ(crypto::totp(secret, time, 8), code) << time;
    EXPECT_EQ(crypto::totp(secret, time), std::string(code).substr(2)) << time;
  }
}

// matching_step accepts a code from the current 30-second step or from one step either side, and
// returns the step it matched.
TEST(Totp, AcceptsOneStepEitherWayOnly) {
  crypto::Bytes secret = crypto::random_bytes(20);
  const std::int64_t now = 1'700'000'000;
  // The offsets -30, 0 and 30 land in the previous, current and next step of now.
  for (int offset : {-30, 0, 30}) {
    auto step = api::totp::matching_step(secret, now, crypto::totp(secret, now + offset));
    ASSERT_TRUE(step.has_value()) << offset;
    // The returned step is the time divided by 30 with integer division. For example,
    // (1'700'000'000 + 30) / 30 gives 56666667.
    EXPECT_EQ(*step, (now + offset) / 30);
  }
  // An offset of 90 seconds is three steps away, outside the one-step window on either side.
  for (int offset : {-90, 90}) {
    auto code = crypto::totp(secret, now + offset);
    // A different step may share the code by chance; only then is it accepted.
    bool collides = code == crypto::totp(secret, now - 30) || code == crypto::totp(secret, now) ||
                    code == crypto::totp(secret, now + 30);
    // Acceptance is expected exactly when a collision exists, so the check holds for any random
    // secret.
    EXPECT_EQ(api::totp::matching_step(secret, now, code).has_value(), collides) << offset;
  }
}

TEST(Crypto, Base32RoundTripAndRfc4648) {
  auto bytes = [](std::string s) { return crypto::Bytes(s.begin(), s.end()); };
  // Six bytes are 48 bits, which need ten five-bit characters. "f" is 8 bits, which need two. No
  // '=' padding appears in either result.
  EXPECT_EQ(crypto::base32_encode(bytes("foobar")), "MZXW6YTBOI");
  EXPECT_EQ(crypto::base32_encode(bytes("f")), "MY");
  // Decoding accepts lower-case letters as well as upper-case ones.
  EXPECT_EQ(crypto::base32_decode("mzxw6ytboi"), bytes("foobar"));
  // A character outside the base32 alphabet makes decoding return nothing.
  EXPECT_FALSE(crypto::base32_decode("MZ!W").has_value());
  auto random = crypto::random_bytes(20);
  // Twenty random bytes are 160 bits, exactly 32 characters, so the round trip has no partial
  // group.
  EXPECT_EQ(crypto::base32_decode(crypto::base32_encode(random)), random);
}

TEST(Crypto, SealedSecretsNeedTheKey) {
  // The two keys differ only in their first byte. That is enough for unsealing with the wrong key
  // to fail.
  crypto::Key key{}, other{};
  key[0] = 1;
  other[0] = 2;
  auto plain = crypto::random_bytes(20);
  auto sealed = crypto::seal(key, plain);
  EXPECT_EQ(crypto::unseal(key, sealed), plain);
  // Unsealing with a different key gives no value rather than wrong bytes.
  EXPECT_FALSE(crypto::unseal(other, sealed).has_value());
  // The sealed form is text, and input that is not base64 is refused.
  EXPECT_FALSE(crypto::unseal(key, "not base64 at all").has_value());
  EXPECT_FALSE(crypto::unseal(key, "").has_value());
}

TEST(Crypto, TokensAndIdentifiers) {
  auto a = crypto::random_token(), b = crypto::random_token();
  EXPECT_NE(a, b);
  // A token is 43 characters taken only from the URL-safe base64 alphabet, with no padding.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  auto id = crypto::random_uuid();
  EXPECT_EQ(id.size(), 36u);
  // In the 8-4-4-4-12 layout, index 14 is the first character of the third group. That is the
  // version digit, and it must be 4.
  EXPECT_EQ(id[14], '4');
  auto digits = crypto::random_digits(6);
  EXPECT_EQ(digits.size(), 6u);
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
  crypto::Key key{};
  // Any fixed key serves here: the same key and input give the same hash, and a different input
  // gives a different one.
  EXPECT_EQ(crypto::keyed_hash(key, "x"), crypto::keyed_hash(key, "x"));
  EXPECT_NE(crypto::keyed_hash(key, "x"), crypto::keyed_hash(key, "y"));
}

TEST(Crypto, MasterKeyIsPrivateAndStable) {
  TempDir dir;
  auto file = dir.path / "service.key";
  auto first = crypto::load_or_create_master_key(file);
  ASSERT_TRUE(first.ok());
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  // Only the permission bits are compared, and they must be 0600: owner read and write, nothing
  // for anyone else.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The second call must load the existing file rather than make a new key, which the equality
  // proves.
  auto second = crypto::load_or_create_master_key(file);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
}

TEST(Sessions, CookiesAreHttpOnlyCrossSiteAndPathScoped) {
  for (const auto& cookie : {api::refresh_cookie("abc"), api::device_cookie("abc")}) {
    // The semicolons on both sides of the path attribute make the match exact, so a longer path
    // such as /v1/authx would not pass.
    EXPECT_NE(cookie.find("; Path=/v1/auth;"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("Secure"), std::string::npos);
    EXPECT_NE(cookie.find("SameSite=None"), std::string::npos);
  }
  // Max-Age=0 makes the browser discard the cookie at once.
  EXPECT_NE(api::expired_refresh_cookie().find("Max-Age=0"), std::string::npos);
}

TEST(Router, MatchesParametersMethodsAndDecoding) {
  http::Router<int> router;
  router.add("GET", "/v1/friends", 1);
  router.add("DELETE", "/v1/friends/{friendId}", 2);
  router.add("PATCH", "/v1/friend-requests/{requestId}", 3);
  router.add("GET", "/v1/communities/{id}/members/{userId}", 4);

  // std::get throws if match returns any other alternative, which fails the test. The %20 in the
  // path must come back decoded as a space.
  auto found = std::get<http::Router<int>::Found>(router.match("DELETE", "/v1/friends/a%20b"));
  EXPECT_EQ(*found.handler, 2);
  EXPECT_EQ(found.params.at("friendId"), "a b");
  auto two = std::get<http::Router<int>::Found>(router.match("GET", "/v1/communities/c/members/u"));
  EXPECT_EQ(two.params.at("id"), "c");
  EXPECT_EQ(two.params.at("userId"), "u");

  // The path exists only for GET, so POST gets MethodNotAllowed listing just GET rather than
  // NotFound.
  auto wrong = std::get<http::Router<int>::MethodNotAllowed>(router.match("POST", "/v1/friends"));
  EXPECT_EQ(wrong.allowed, std::vector<std::string>{"GET"});
  // These paths must not match the DELETE route. They cover a trailing slash, an extra segment, an
  // unknown path, an empty path, a missing leading slash, a bad percent escape and an empty
  // segment.
  for (const char* path : {"/v1/friends/", "/v1/friends/x/y", "/v1/nothing", "", "v1/friends",
                           "/v1/friends/%zz", "/v1//friends"}) {
    EXPECT_TRUE(
        std::holds_alternative<http::Router<int>::NotFound>(router.match("DELETE", path)) ||
        std::holds_alternative<http::Router<int>::MethodNotAllowed>(router.match("DELETE", path)))
        << path;
  }
  // A trailing slash leaves an empty parameter segment, which must give NotFound specifically.
  EXPECT_TRUE(
      std::holds_alternative<http::Router<int>::NotFound>(router.match("DELETE", "/v1/friends/")));
}

TEST(Router, ParsesQueries) {
  // '+' becomes a space and %40 becomes '@'. A key without '=' gets an empty value, and an invalid
  // escape is kept verbatim.
  auto query = http::parse_query("q=%40al+ice&empty=&flag&q=second&bad=%G1");
  // q appears twice, and the first value wins over "second".
  EXPECT_EQ(query.at("q"), "@al ice");
  EXPECT_EQ(query.at("empty"), "");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("bad"), "%G1");
}

TEST(Config, ReplacesOnlyAPortTheOriginHas) {
  // Only an origin that already names a port gets 4100. A colon inside IPv6 brackets is not taken
  // for a port separator.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost:4080", "http://localhost:4100"},
      {"https://ostrel.app", "https://ostrel.app"},
      {"https://ostrel.app:8443", "https://ostrel.app:4100"},
      {"http://[::1]:4080", "http://[::1]:4100"},
      {"http://[::1]", "http://[::1]"},
  };
  for (const auto& [configured, expected] : cases) {
    EXPECT_EQ(origin_with_port(configured, 4100), expected) << configured;
  }
}

TEST(Config, FlagsOverrideEnvironmentAndDefaults) {
  auto env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "OSTREL_API_PORT") return "5000";
    if (std::string(name) == "OSTREL_ALLOW_ORIGINS") return "http://a.test,http://b.test";
    return std::nullopt;
  };
  // The argument list starts at the first flag, with no program name in front.
  auto config = parse_config({"--api-port", "0", "--web-port", "4100", "--dev"}, env);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(config->api_port, 0);
  EXPECT_TRUE(config->dev);
  // 900 is the default, since neither a flag nor the environment sets the access TTL.
  EXPECT_EQ(config->access_ttl_seconds, 900);
  // The web origin is built from localhost and the --web-port value.
  EXPECT_EQ(config->web_origin(), "http://localhost:4100");
  auto origins = config->allowed_origins();
  // The allowed origins combine a built-in app origin with the comma-separated environment list,
  // and never include the wildcard.
  EXPECT_NE(std::find(origins.begin(), origins.end(), "ostrel://app"), origins.end());
  EXPECT_NE(std::find(origins.begin(), origins.end(), "http://b.test"), origins.end());
  EXPECT_EQ(std::find(origins.begin(), origins.end(), "*"), origins.end());

  auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // Each list must be refused: a port above 65535, a flag with no value, a non-numeric TTL, an
  // unknown seed name, an unknown flag and a too-short demo password.
  for (std::vector<std::string> bad :
       std::vector<std::vector<std::string>>{{"--api-port", "70000"},
                                             {"--api-port"},
                                             {"--access-ttl", "x"},
                                             {"--seed", "prod"},
                                             {"--frobnicate"},
                                             {"--demo-password", "short"}}) {
    EXPECT_FALSE(parse_config(bad, none).ok()) << bad[0];
  }
}

TEST(Database, MigratesOnceAndKeepsTheVersion) {
  TempDir dir;
  auto file = dir.path / "ostrel.db";
  // The newest version is read from the last migration, which takes the list to be in ascending
  // order.
  int latest = api::migrations().back().version;
  {
    auto db = Database::open(file, api::migrations());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ((*db)->schema_version(), latest);
    (*db)->sql().exec(
        "INSERT INTO users (id, handle, display_name, password_hash, created_at) "
        "VALUES ('u1', 'kept', 'Kept', 'x', 0)");
    // The database must be in write-ahead-log journal mode.
    EXPECT_EQ((*db)->sql().execAndGet("PRAGMA journal_mode").getString(), "wal");
  }
  {
    // On reopening, the version is unchanged and the row inserted in the first block is still
    // there.
    auto db = Database::open(file, api::migrations());
    ASSERT_TRUE(db.ok()) << db.error();
    EXPECT_EQ((*db)->schema_version(), latest);
    EXPECT_EQ((*db)->sql().execAndGet("SELECT handle FROM users").getString(), "kept");
  }
  // A database from a newer service is refused rather than damaged.
  std::vector<Migration> older(api::migrations().begin(), api::migrations().begin() + 1);
  EXPECT_FALSE(Database::open(file, older).ok());
  // A failing migration leaves the version where it was.
  auto broken = api::migrations();
  // The extra migration creates a table that already exists, so it fails when applied.
  broken.push_back({latest + 1, "broken", "CREATE TABLE users (x INTEGER);"});
  EXPECT_FALSE(Database::open(file, broken).ok());
  // Reopening with the real list shows that the failed migration did not move the version.
  auto db = Database::open(file, api::migrations());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ((*db)->schema_version(), latest);
}

TEST(Database, LendsEachCompiledStatementToOneUserAtATime) {
  TempDir dir;
  std::vector<Migration> table{{1, "table", "CREATE TABLE items (n INTEGER UNIQUE NOT NULL);"}};
  auto db = Database::open(dir.path / "ostrel.db", table);
  ASSERT_TRUE(db.ok()) << db.error();
  auto& database = **db;
  const char* insert = "INSERT INTO items (n) VALUES (?)";
  const char* select = "SELECT n FROM items WHERE n >= ? ORDER BY n";
  // Each loop pass takes the cached insert statement and gives it back at the end of its scope.
  for (int n : {1, 2, 3}) {
    auto q = database.prepare(insert);
    q.bind(1, n);
    q.exec();
  }
  // A failed step leaves the statement usable for the next lease.
  {
    auto q = database.prepare(insert);
    q.bind(1, 2);
    // Column n is UNIQUE and 2 is already stored, so this step throws.
    EXPECT_THROW(q.exec(), SQLite::Exception);
  }
  {
    auto q = database.prepare(insert);
    q.bind(1, 4);
    // exec returns the number of rows changed, here one.
    EXPECT_EQ(q.exec(), 1);
  }
  // A nested use of the same text, while the outer one is part way through
  // its rows, gets a statement of its own.
  std::vector<std::pair<int, int>> pairs;
  {
    // The outer query yields 3 and 4. For 3 the inner query yields 3 and 4, and for 4 it yields 4,
    // giving the three expected pairs.
    auto outer = database.prepare(select);
    outer.bind(1, 3);
    while (outer.executeStep()) {
      auto inner = database.prepare(select);
      inner.bind(1, outer.getColumn(0).getInt());
      while (inner.executeStep())
        pairs.emplace_back(outer.getColumn(0).getInt(), inner.getColumn(0).getInt());
    }
  }
  EXPECT_EQ(pairs, (std::vector<std::pair<int, int>>{{3, 3}, {3, 4}, {4, 4}}));
  // A statement given back starts from its first row, with nothing bound.
  {
    auto q = database.prepare(select);
    EXPECT_FALSE(q.executeStep());  // NULL bound: no row is >= NULL
  }
  auto q = database.prepare(select);
  // After a fresh bind of 0, stepping starts again at the first row, 1.
  q.bind(1, 0);
  ASSERT_TRUE(q.executeStep());
  EXPECT_EQ(q.getColumn(0).getInt(), 1);
}
