// Byte encodings and digests that the programs' signed tokens are made of:
// unpadded base64url (JWT segments), standard base64 of a SHA-256 digest
// (a webhook body's hash) and HMAC-SHA256.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::encoding {

std::string base64url_encode(std::string_view bytes);
// nullopt for anything that is not unpadded base64url.
std::optional<std::string> base64url_decode(std::string_view text);
// Standard, padded base64 of the SHA-256 digest of `bytes`.
std::string base64_sha256(std::string_view bytes);
// The 32-byte MAC as raw bytes; compare it with `equal_secret`.
std::string hmac_sha256(std::string_view key, std::string_view message);
// Constant-time comparison, for MACs and other secrets.
bool equal_secret(std::string_view a, std::string_view b);

}  // namespace ostrel::encoding
