/*
 * Checks the encoding functions against fixed expectations with GoogleTest: base64url round trips
 * and refusals, known digest vectors, and the length rule of the secret comparison.
 */
#include "common/encoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::encoding {
namespace {

// Lower-case hex of each byte, high nibble first, so a raw MAC can be compared with a printed
// reference value.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(Encoding, Base64urlIsUnpaddedAndRoundTrips) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // Byte lengths 0 to 3 cover every unpadded tail length. The three-byte case encodes to only the
  // two URL-safe characters, which standard base64 writes as "+" and "/".
  const std::vector<Case> cases = {
      {"", ""},
      {"f", "Zg"},
      {"fo", "Zm8"},
      {"foo", "Zm9v"},
      {std::string("\xfb\xff\xbf", 3), "-_-_"},
      {R"({"alg":"HS256","typ":"JWT"})", "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64url_encode(c.bytes), c.text) << c.text;
    EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  }
}

TEST(Encoding, Base64urlRefusesWhatIsNotUnpaddedBase64url) {
  // Padding, the standard alphabet's "+/", a foreign character, whitespace and a single leftover
  // character must all be refused.
  for (const char* text : {"Zg==", "Zm8=", "+/+/", "Zm9v!", "Z m9v", "Z"}) {
    EXPECT_FALSE(base64url_decode(text).has_value()) << text;
  }
}

TEST(Encoding, DigestsMatchKnownVectors) {
  // SHA-256 of the empty string, and RFC 4231's second HMAC-SHA256 case.
  EXPECT_EQ(base64_sha256(""), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
  EXPECT_EQ(hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Encoding, SecretsCompareByLengthAndContent) {
  EXPECT_TRUE(equal_secret("mac", "mac"));
  EXPECT_FALSE(equal_secret("mac", "mad"));
  // Strings of different lengths are unequal, however their shared prefix compares.
  EXPECT_FALSE(equal_secret("mac", "ma"));
  EXPECT_TRUE(equal_secret("", ""));
}

}  // namespace
}  // namespace ostrel::encoding
