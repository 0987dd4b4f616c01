#include "updater/minisign.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

namespace ostrel::updater {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(OSTREL_UPDATER_FIXTURES) + "/" + name, std::ios::binary);
  // A missing fixture is reported by name, and the function still returns an empty string.
  EXPECT_TRUE(in) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string base64(std::string_view bytes) {
  // The encoded length includes room for a terminating zero; for example, 6 bytes give 8
  // characters plus 1.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline drops the '\n' but keeps any '\r', which is what the CRLF case relies on.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  // Every line gets a '\n', so the result always ends in one, even if the original did not.
  for (const auto& line : lines) text += line + "\n";
  return text;
}

// The signature file with line `index` replaced by `change(line)`.
std::string editLine(const std::string& signature, std::size_t index,
                     const std::function<std::string(std::string)>& change) {
  auto lines = linesOf(signature);
  // at() throws for an index past the last line, which fails the test.
  lines.at(index) = change(lines.at(index));
  return joinLines(lines);
}

// The signature line with its key id bytes taken from `keyIdFrom` (a key line).
std::string withKeyId(const std::string& signatureLine, const std::string& keyLine) {
  auto bytes = decodeBase64(signatureLine).value();
  const auto key = decodeBase64(keyLine).value();
  // Copies the 8 bytes at offset 2, the key id slot in both a key line and a signature line, and
  // leaves the rest of the signature intact.
  bytes.replace(2, 8, key.substr(2, 8));
  return base64(bytes);
}

// The same base64 with non-zero unused bits in its last character.
std::string nonCanonical(std::string text) {
  // The last character before the padding has unused low bits. With "=", 2 bytes fill 16 of its 18
  // bits, and with "==", 1 byte fills 8 of 12. Flipping the lowest bit of its alphabet index
  // therefore keeps the decoded bytes and only breaks canonical form, as "b3N0cg==" becomes
  // "b3N0ch==".
  const auto padding = text.find('=');
  auto& last = text[padding - 1];
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  last = kAlphabet[kAlphabet.find(last) ^ 1];
  return text;
}

class Minisign : public ::testing::Test {
 protected:
  const std::string payload = fixture("payload.bin");
  const std::string signature = fixture("payload.bin.minisig");
  // Built fresh for each test from the fixture key; the other members are fixture texts.
  const PublicKey key = parsePublicKey(fixture("test.pub")).value();
  const std::string keyLine = linesOf(fixture("test.pub")).at(1);
  const std::string otherKeyLine = linesOf(fixture("other.pub")).at(1);

  // Gives "ok: " plus the trusted comment on success, or "error: " plus the message.
  std::string check(const std::string& sig, const std::string& data) const {
    const auto verified = verify(key, sig, data);
    return verified ? "ok: " + verified.value().trustedComment : "error: " + verified.error();
  }
};

TEST_F(Minisign, ReadsThePublicKeyInEachForm) {
  const auto file = fixture("test.pub");
  // The four accepted forms: the whole file, the bare key line, base64 of the whole file, and the
  // key line with a trailing newline.
  for (const auto& form : {file, keyLine, base64(file), keyLine + "\n"}) {
    const auto parsed = parsePublicKey(form);
    ASSERT_TRUE(parsed) << form;
    EXPECT_EQ(parsed.value().key, key.key);
    EXPECT_EQ(parsed.value().keyId, key.keyId);
  }
  EXPECT_EQ(base64(file).size(), 152u);
  // Each must be rejected: empty, a cut prefix, a truncated key line, blobs with wrong leading
  // bytes or length, and a key under a trusted-comment header.
  for (const std::string& bad : {std::string(), std::string("RWQ"), keyLine.substr(0, 52),
                                 base64("ED" + std::string(40, 'x')), base64("Ed123"),
                                 "untrusted comment: x\n" + base64(std::string(42, 'E')),
                                 "trusted comment: x\n" + keyLine}) {
    EXPECT_FALSE(parsePublicKey(bad)) << bad;
  }
}

TEST_F(Minisign, DecodesStrictBase64Only) {
  // Padding is required, and the bits it leaves unused must be zero.
  EXPECT_EQ(decodeBase64("b3N0cmVs").value(), "ostrel");
  EXPECT_EQ(decodeBase64("b3N0cg==").value(), "ostr");
  // Also rejected are whitespace, the URL-safe characters, text after the padding, and padding
  // alone or in the middle.
  for (const char* bad : {"", "b3N0cmV", "b3N0cg=", "b3N0cg", "b3N0ch==", "b3N0cmVs\n", " b3N0cmVs",
                          "b3N0-mVs", "b3N0_mVs", "b3N0cg==b3N0", "====", "b3=0"}) {
    EXPECT_FALSE(decodeBase64(bad)) << bad;
  }
}

TEST_F(Minisign, VerifiesOnlyWhatTheKeySigned) {
  const auto lines = linesOf(signature);
  // The comment text without its prefix, which verify returns on success.
  const std::string trusted = lines.at(2).substr(std::string("trusted comment: ").size());
  const std::string keyMismatch = "error: the signature was made with key ";
  const struct {
    const char* name;
    std::string signature;
    std::string data;
    // Only the start is compared, so messages that go on to name a key id still match.
    std::string expected;  // a whole answer, or the start of an error
  } cases[] = {
      {"prehashed form", signature, payload, "ok: " + trusted},
      {"legacy form", fixture("payload.bin.legacy.minisig"), payload,
       "ok: " + linesOf(fixture("payload.bin.legacy.minisig")).at(2).substr(17)},
      {"as base64 of the file", base64(signature), payload, "ok: " + trusted},
      {"with CRLF line ends", editLine(signature, 0, [](auto l) { return l + "\r"; }), payload,
       "ok: " + trusted},
      {"empty file signed", fixture("empty.bin.minisig"), "",
       "ok: " + linesOf(fixture("empty.bin.minisig")).at(2).substr(17)},
      {"one byte changed", signature,
       payload.substr(0, 10) + char(payload[10] ^ 1) + payload.substr(11),
       "error: the signature does not match the file"},
      {"one byte more", signature, payload + "x", "error: the signature does not match the file"},
      {"empty file", signature, "", "error: the signature does not match the file"},
      {"legacy form, one byte changed", fixture("payload.bin.legacy.minisig"), payload + " ",
       "error: the signature does not match the file"},
      {"signed by another key", fixture("payload.bin.other.minisig"), payload, keyMismatch},
      {"another key's signature under our key id",
       editLine(fixture("payload.bin.other.minisig"), 1,
                [&](auto l) { return withKeyId(l, keyLine); }),
       payload, "error: the signature does not match the file"},
      {"wrong key id", editLine(signature, 1, [&](auto l) { return withKeyId(l, otherKeyLine); }),
       payload, keyMismatch},
      {"trusted comment edited", editLine(signature, 2, [](auto l) { return l + " "; }), payload,
       "error: the trusted comment does not match its signature"},
      {"trusted comment replaced",
       editLine(signature, 2, [](auto) { return std::string("trusted comment: version 9.9.9"); }),
       payload, "error: the trusted comment does not match its signature"},
      {"global signature of another file",
       editLine(signature, 3, [&](auto) { return linesOf(fixture("empty.bin.minisig")).at(3); }),
       payload, "error: the trusted comment does not match its signature"},
      {"truncated signature line",
       editLine(signature, 1, [](auto l) { return l.substr(0, l.size() - 4); }), payload,
       "error: the signature line has the wrong length"},
      {"cut signature line",
       editLine(signature, 1, [](auto l) { return l.substr(0, l.size() - 1); }), payload,
       "error: the signature line is not base64"},
      {"non-canonical signature line", editLine(signature, 1, nonCanonical), payload,
       "error: the signature line is not base64"},
      {"non-canonical global signature", editLine(signature, 3, nonCanonical), payload,
       "error: the global signature is not base64"},
      {"truncated global signature",
       editLine(signature, 3, [](auto l) { return l.substr(0, l.size() - 4); }), payload,
       "error: the global signature has the wrong length"},
      {"unknown algorithm",
       editLine(signature, 1,
                [](auto l) {
                  auto bytes = decodeBase64(l).value();
                  // Byte 1 of the signature blob is changed; the expected error shows this byte is
                  // read as part of the algorithm.
                  bytes[1] = 'X';
                  return base64(bytes);
                }),
       payload, "error: unsupported signature algorithm"},
      {"no trusted comment", joinLines({lines[0], lines[1]}), payload,
       "error: the signature is not a minisign signature"},
      {"lines swapped", joinLines({lines[0], lines[2], lines[1], lines[3]}), payload,
       "error: the signature is not a minisign signature"},
      {"empty signature", "", payload, "error: the signature is neither"},
      {"base64 of something else", base64("hello there"), payload,
       "error: the signature is not a minisign signature"},
      {"a public key", fixture("test.pub"), payload,
       "error: the signature is not a minisign signature"},
  };
  // Each case builds its own input, so one failure does not affect the others.
  for (const auto& c : cases) {
    const auto answer = check(c.signature, c.data);
    EXPECT_TRUE(answer.starts_with(c.expected)) << c.name << ": " << answer;
  }
}

}  // namespace
}  // namespace ostrel::updater
