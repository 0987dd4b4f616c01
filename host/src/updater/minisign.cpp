/*
 * Checks minisign signatures with libsodium. `verify` accepts the signature file's text or its
 * base64, splits it into four lines, decodes the signature line and checks its algorithm tag and
 * key id. It then verifies Ed25519 over the data, or over the data's 64-byte BLAKE2b hash for the
 * "ED" tag. Last, it checks the global signature over the file signature joined to the trusted
 * comment. `parsePublicKey` and `decodeBase64` share the strict base64 decoder and the line
 * splitter.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace ostrel::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;

bool sodiumReady() {
  // The static is initialised once, even across threads. `sodium_init` returns 1 when libsodium is
  // already initialised, so only a negative result counts as failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Splits on "\n", dropping one "\r" before each line end; a final newline
// ends the last line rather than starting an empty one.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> result;
  // For example, "a\r\nb\n" gives {"a", "b"} while "a\n\nb" keeps the empty middle line; empty
  // text gives no lines.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    result.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return result;
}

std::string keyIdText(const std::array<std::uint8_t, 8>& id) {
  // minisign prints the id as a little-endian 64-bit number in hex.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // The bytes are written in reverse order. For example, bytes 01 02 … 08 print as
  // "0807060504030201".
  for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
    text += kHex[*byte >> 4];
    text += kHex[*byte & 0xF];
  }
  return text;
}

// A signature given as base64 of the whole file (as release records carry it)
// is decoded first; the file itself starts with its untrusted comment.
Result<std::string> signatureFileText(std::string_view signature) {
  if (signature.starts_with(kUntrustedPrefix)) return std::string(signature);
  auto decoded = decodeBase64(signature);
  if (!decoded) return Error{"the signature is neither a minisign signature nor its base64"};
  if (!std::string_view(decoded.value()).starts_with(kUntrustedPrefix)) {
    return Error{"the signature is not a minisign signature"};
  }
  return decoded;
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  if (!sodiumReady()) return Error{"libsodium could not be initialised"};
  // Length must be a multiple of 4, and the output buffer of 3 bytes per 4 characters is an upper
  // bound that is trimmed to the decoded `length`.
  if (text.empty() || text.size() % 4 != 0) return Error{"malformed base64"};
  std::string bytes(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // libsodium rejects a missing or misplaced padding and non-zero unused bits.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Error{"malformed base64"};
  }
  bytes.resize(length);
  return bytes;
}

Result<PublicKey> parsePublicKey(std::string_view text) {
  std::string file(text);
  // A bare key line also decodes as base64, but its bytes do not start with the comment prefix, so
  // it falls through and is read as text.
  if (auto decoded = decodeBase64(text);
      decoded && std::string_view(decoded.value()).starts_with(kUntrustedPrefix)) {
    file = std::move(decoded).value();
  }
  const auto keyLines = lines(file);
  std::string_view keyLine;
  if (keyLines.size() == 1) {
    keyLine = keyLines[0];
  } else if (keyLines.size() == 2 && keyLines[0].starts_with(kUntrustedPrefix)) {
    keyLine = keyLines[1];
  } else {
    return Error{"the public key is not a minisign public key"};
  }
  auto bytes = decodeBase64(keyLine);
  if (!bytes) return Error{"the public key is not base64"};
  const auto& raw = bytes.value();
  // The key must be exactly 2 + 8 + 32 = 42 bytes, and only the "Ed" tag is accepted for keys.
  if (raw.size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES ||
      raw.compare(0, 2, "Ed") != 0) {
    return Error{"the public key is not an Ed25519 minisign key"};
  }
  PublicKey key;
  std::copy_n(raw.begin() + kAlgorithmBytes, kKeyIdBytes, key.keyId.begin());
  std::copy_n(raw.begin() + kAlgorithmBytes + kKeyIdBytes, crypto_sign_PUBLICKEYBYTES,
              key.key.begin());
  return key;
}

Result<Verified> verify(const PublicKey& key, std::string_view signature, std::string_view data) {
  if (!sodiumReady()) return Error{"libsodium could not be initialised"};
  auto fileText = signatureFileText(signature);
  if (!fileText) return Error{fileText.error()};
  const auto fileLines = lines(fileText.value());
  // Exactly four lines are required. A trailing newline does not add a line, but a blank line
  // does.
  if (fileLines.size() != 4 || !fileLines[0].starts_with(kUntrustedPrefix) ||
      !fileLines[2].starts_with(kTrustedPrefix)) {
    return Error{"the signature is not a minisign signature"};
  }

  auto signatureBytes = decodeBase64(fileLines[1]);
  if (!signatureBytes) return Error{"the signature line is not base64"};
  const std::string& raw = signatureBytes.value();
  // The line must be exactly 2 + 8 + 64 = 74 bytes: tag, key id, signature.
  if (raw.size() != kAlgorithmBytes + kKeyIdBytes + crypto_sign_BYTES) {
    return Error{"the signature line has the wrong length"};
  }
  const std::string_view algorithm(raw.data(), kAlgorithmBytes);
  const bool prehashed = algorithm == "ED";
  if (!prehashed && algorithm != "Ed") {
    return Error{"unsupported signature algorithm"};
  }
  std::array<std::uint8_t, 8> keyId{};
  std::copy_n(raw.begin() + kAlgorithmBytes, kKeyIdBytes, keyId.begin());
  // The key ids are compared before any cryptography, so a wrong key gives a message naming both
  // ids.
  if (keyId != key.keyId) {
    return Error{"the signature was made with key " + keyIdText(keyId) + ", not with key " +
                 keyIdText(key.keyId)};
  }
  const auto* fileSignature =
      reinterpret_cast<const unsigned char*>(raw.data() + kAlgorithmBytes + kKeyIdBytes);

  // `crypto_generichash_BYTES_MAX` is 64, so the prehash is the full BLAKE2b-512 output that the
  // "ED" form signs.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  const unsigned char* message = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t messageLength = data.size();
  if (prehashed) {
    crypto_generichash(hash.data(), hash.size(), message, messageLength, nullptr, 0);
    message = hash.data();
    messageLength = hash.size();
  }
  if (crypto_sign_verify_detached(fileSignature, message, messageLength, key.key.data()) != 0) {
    return Error{"the signature does not match the file"};
  }

  auto globalSignature = decodeBase64(fileLines[3]);
  if (!globalSignature) return Error{"the global signature is not base64"};
  if (globalSignature.value().size() != crypto_sign_BYTES) {
    return Error{"the global signature has the wrong length"};
  }
  const auto trustedComment = fileLines[2].substr(kTrustedPrefix.size());
  // The global signature covers the 64 raw signature bytes followed by the trusted comment's
  // bytes. Because of this, the trusted comment cannot be swapped between signatures.
  std::string signedComment(reinterpret_cast<const char*>(fileSignature), crypto_sign_BYTES);
  signedComment += trustedComment;
  if (crypto_sign_verify_detached(
          reinterpret_cast<const unsigned char*>(globalSignature.value().data()),
          reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
          key.key.data()) != 0) {
    return Error{"the trusted comment does not match its signature"};
  }
  // The trusted comment is returned only after both signatures hold.
  return Verified{std::string(trustedComment)};
}

}  // namespace ostrel::updater
