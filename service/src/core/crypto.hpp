// Small wrappers over libsodium (and OpenSSL's HMAC-SHA1 for TOTP): random
// tokens and identifiers, keyed hashes for stored secrets, argon2id password
// hashes, sealed boxes for secrets the service must read back, base32, TOTP.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace ostrel::crypto {

using Bytes = std::vector<unsigned char>;
using Key = std::array<unsigned char, 32>;

// Must run before any other function here.
bool initialise();

std::string random_token(std::size_t bytes = 32);  // base64url without padding
std::string random_uuid();                         // version 4, lower case
std::string random_digits(std::size_t count);      // uniform decimal digits
Bytes random_bytes(std::size_t count);

// Keyed BLAKE2b-256 of the text, as hex: how tokens and codes are stored.
std::string keyed_hash(const Key& key, std::string_view text);
bool equal_constant_time(std::string_view a, std::string_view b);

struct PasswordCost {
  unsigned long long ops = 2;
  std::size_t mem_kib = 19 * 1024;
};
Result<std::string> hash_password(std::string_view password, PasswordCost cost);
bool verify_password(const std::string& stored_hash, std::string_view password);

// Authenticated encryption (XSalsa20-Poly1305) for secrets stored at rest.
std::string seal(const Key& key, const Bytes& plain);  // base64
std::optional<Bytes> unseal(const Key& key, std::string_view sealed);

std::string base32_encode(const Bytes& data);  // RFC 4648 alphabet, no padding
std::optional<Bytes> base32_decode(std::string_view text);

// RFC 6238 with HMAC-SHA1: the code of the 30-second step that holds `unix_seconds`.
std::string totp(const Bytes& secret, std::int64_t unix_seconds, int digits = 6, int step = 30);
std::string hotp(const Bytes& secret, std::uint64_t counter, int digits = 6);

// Master key of a data directory: created on first start (mode 0600), read afterwards.
Result<Key> load_or_create_master_key(const std::filesystem::path& file);
// A sub-key for one purpose; `context` is exactly 8 characters.
Key derive_key(const Key& master, std::uint64_t id, const char context[9]);

}  // namespace ostrel::crypto
