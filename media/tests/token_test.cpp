/*
 * Tests the token module at a fixed clock: `verify` reads a signed token against a `KeySet`, and
 * the `authorize_*` and `may_publish_source` functions judge the claims it returns. The main test
 * builds each case from the valid claims with one change, or from a handmade string, runs it
 * through `verify` and then `authorize_join`, and expects either the exact refusal text or the
 * original identity, name and room. Other tests cover admin and list rights per room, publish
 * sources, and grant defaults that survive a round trip through `sign`.
 */
#include "auth/token.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ostrel::media::auth {
namespace {

// Passed to `verify` as the current time, so validity does not depend on the wall clock; the valid
// claims hold from `kNow - 10` to `kNow + 600`.
constexpr std::int64_t kNow = 1'800'000'000;
const KeySet kKeys{{"devkey", "devsecret-devsecret-devsecret-00"}};

Claims valid_claims() {
  Claims claims;
  claims.api_key = "devkey";
  claims.identity = "user-1";
  // A non-ASCII name checks that text survives signing and reading back.
  claims.name = "Анна";
  claims.video.room = "voice-1";
  claims.video.room_join = true;
  claims.expires_at = kNow + 600;
  claims.not_before = kNow - 10;
  return claims;
}

struct Case {
  const char* name;
  std::function<std::string()> token;
  const char* refusal;  // nullptr: joins
};

TEST(Token, RefusesEachFaultAndAcceptsAGoodToken) {
  const std::string secret = kKeys.at("devkey");
  // Builds a case generator that signs the valid claims after one change, so each refused case
  // differs from the good token in a single field.
  const auto with = [&](auto change) {
    return [&, change] {
      Claims claims = valid_claims();
      change(claims);
      return sign(claims, secret);
    };
  };
  const Case cases[] = {
      {"accepted", with([](Claims&) {}), nullptr},
      {"bad signature", [&] { return sign(valid_claims(), "another-secret"); },
       "invalid token signature"},
      {"tampered payload",
       [&] {
         std::string token = sign(valid_claims(), secret);
         Claims other = valid_claims();
         other.identity = "user-2";
         // Signed with the right secret but for another identity; its signature is then swapped
         // for the first token's, which no longer matches the payload.
         const std::string forged = sign(other, secret);
         // Header and payload of the forged token, signature of the first.
         return forged.substr(0, forged.rfind('.')) + token.substr(token.rfind('.'));
       },
       "invalid token signature"},
      {"unknown key", with([](Claims& c) { c.api_key = "otherkey"; }), "unknown API key"},
      {"expired", with([](Claims& c) { c.expires_at = kNow; }), "token is expired"},
      {"not yet valid", with([](Claims& c) { c.not_before = kNow + 5; }), "token is not valid yet"},
      {"no roomJoin", with([](Claims& c) { c.video.room_join = false; }),
       "token has no permission to join a room"},
      {"no room", with([](Claims& c) { c.video.room.clear(); }), "token names no room"},
      {"not a token", [] { return std::string("abc"); }, "malformed token"},
      {"garbage parts", [] { return std::string("a.b.c"); }, "malformed token"},
      {"no algorithm",
       [&] {
         const std::string token = sign(valid_claims(), secret);
         // Keeps the payload and signature but swaps in another header segment; the expected
         // refusal is about the algorithm.
         return "eyJ0eXAiOiJKV1QifQ" + token.substr(token.find('.'));
       },
       "unsupported token algorithm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto claims = verify(c.token(), kKeys, kNow);
    // Turns a `verify` failure into a `Status` with the same text, so refusals from both steps are
    // compared in one place.
    const Status joined = claims ? authorize_join(*claims) : Status(Error{claims.error()});
    if (c.refusal == nullptr) {
      ASSERT_TRUE(joined.ok()) << joined.error();
      EXPECT_EQ(claims->identity, "user-1");
      EXPECT_EQ(claims->name, "Анна");
      EXPECT_EQ(claims->video.room, "voice-1");
    } else {
      ASSERT_FALSE(joined.ok());
      EXPECT_EQ(joined.error(), c.refusal);
    }
  }
}

TEST(Token, AdminRightsCoverOnlyTheirRoom) {
  Claims claims = valid_claims();
  claims.video.room_admin = true;
  EXPECT_TRUE(authorize_admin(claims, "voice-1").ok());
  // Admin rights in one room give nothing in another, and the refusal names the reason.
  EXPECT_EQ(authorize_admin(claims, "voice-2").error(), "token is for another room");
  claims.video.room_admin = false;
  EXPECT_FALSE(authorize_admin(claims, "voice-1").ok());
  // Listing rooms needs `room_list`; it does not follow from the admin flag.
  EXPECT_FALSE(authorize_list(claims).ok());
  claims.video.room_list = true;
  EXPECT_TRUE(authorize_list(claims).ok());
}

TEST(Token, PublishSourcesFollowTheGrant) {
  VideoGrant grant;
  // A default grant lets a microphone be published; once a source list is set, only the listed
  // sources pass.
  EXPECT_TRUE(may_publish_source(grant, "microphone"));
  grant.can_publish_sources = {"screen_share", "screen_share_audio"};
  EXPECT_FALSE(may_publish_source(grant, "microphone"));
  EXPECT_TRUE(may_publish_source(grant, "screen_share"));
  // `can_publish` set to false refuses even a listed source.
  grant.can_publish = false;
  EXPECT_FALSE(may_publish_source(grant, "screen_share"));
}

TEST(Token, ReadsGrantsWrittenByOtherLibraries) {
  // Absent rights default as the real server reads them; canPublishSources as a list.
  const std::string secret = kKeys.at("devkey");
  Claims claims = valid_claims();
  claims.video.can_publish_sources = {"microphone"};
  claims.video.can_publish_data = false;
  const auto read = verify(sign(claims, secret), kKeys, kNow);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->video.can_publish_sources, std::vector<std::string>{"microphone"});
  EXPECT_FALSE(read->video.can_publish_data);
  // `can_subscribe` was never set, yet it reads back true, so an absent right defaults to allowed.
  EXPECT_TRUE(read->video.can_subscribe);
}

}  // namespace
}  // namespace ostrel::media::auth
