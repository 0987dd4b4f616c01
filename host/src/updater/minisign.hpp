// Verification of minisign signatures (Ed25519 through libsodium).
//
// A public key file is an untrusted comment line and the base64 of
// "Ed" + key id (8 bytes) + Ed25519 key (32 bytes). A signature file is
//   untrusted comment: ...
//   base64("ED" or "Ed" + key id + signature over the file)
//   trusted comment: ...
//   base64(global signature over the file signature and the trusted comment)
// "ED" signs the BLAKE2b-512 hash of the file (what current minisign makes);
// "Ed" signs the file itself (the legacy form).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ostrel::updater {

struct PublicKey {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the key line alone, as the whole key file, or
// as the base64 of the whole key file (the form the build settings hold).
Result<PublicKey> parsePublicKey(std::string_view text);

// Strict base64 (standard alphabet, padding required, no other characters,
// unused bits zero).
Result<std::string> decodeBase64(std::string_view text);

struct Verified {
  std::string trustedComment;
};

// Checks `signature` (the signature file's text, or the base64 of it) over
// `data`: the key id, the signature over the file and the global signature
// over the trusted comment must all hold.
Result<Verified> verify(const PublicKey& key, std::string_view signature, std::string_view data);

}  // namespace ostrel::updater
