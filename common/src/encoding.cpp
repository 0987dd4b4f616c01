/*
 * Wraps libsodium to provide the base64 forms, SHA-256 digest, HMAC-SHA256 and constant-time
 * comparison declared in the header. Both encoders go through to_base64, which sizes the output
 * with libsodium's length function and trims the terminating NUL that length counts. The decoder
 * accepts only the URL-safe unpadded variant and reports any failure as nullopt.
 */
#include "common/encoding.hpp"

#include <sodium.h>

namespace ostrel::encoding {
namespace {

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// sodium_base64_encoded_len counts room for a NUL: 3 bytes unpadded give 5 slots, 4 characters
// plus NUL, hence the resize by one.
std::string to_base64(std::string_view bytes, int variant) {
  std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  return to_base64(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  // Decoded bytes are never more than the text's characters, so text.size() bytes always suffice;
  // the real length comes back in length.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  // A null ignore set means any whitespace or stray character makes the call fail, which is how "Z
  // m9v" is refused.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string base64_sha256(std::string_view bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, bytes_of(bytes), bytes.size());
  return to_base64(std::string_view(reinterpret_cast<const char*>(hash), sizeof hash),
                   sodium_base64_VARIANT_ORIGINAL);
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, bytes_of(key), key.size());
  crypto_auth_hmacsha256_update(&state, bytes_of(message), message.size());
  std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
  crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(mac.data()));
  return mac;
}

// Lengths are compared openly first; only equal-length contents go through the constant-time
// sodium_memcmp.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ostrel::encoding
