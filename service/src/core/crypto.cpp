/*
 * Wraps libsodium, plus OpenSSL's HMAC for HOTP, for the service's secrets: random tokens, UUIDs
 * and digits; keyed BLAKE2b hashes; argon2id password strings; XSalsa20-Poly1305 boxes encoded in
 * base64; base32; and HOTP/TOTP codes. initialise has to succeed before any other function here
 * runs. The master key is created once as a hex file and read back on later starts, and derive_key
 * turns it into 32-byte sub-keys of the same Key type that keyed_hash, seal and unseal take.
 */
#include "core/crypto.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

namespace ostrel::crypto {

bool initialise() { return sodium_init() >= 0; }

Bytes random_bytes(std::size_t count) {
  Bytes bytes(count);
  randombytes_buf(bytes.data(), bytes.size());
  return bytes;
}

std::string random_token(std::size_t bytes) {
  Bytes raw = random_bytes(bytes);
  // The encoded length that libsodium reports includes the terminating NUL, so the strlen resize
  // trims the string to the text itself. 32 bytes give 43 characters.
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING),
                  '\0');
  sodium_bin2base64(out.data(), out.size(), raw.data(), raw.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string random_uuid() {
  Bytes b = random_bytes(16);
  // Sets the version nibble to 4 and the top two bits of byte 8 to 10. Hyphens before bytes 4, 6,
  // 8 and 10 give the 8-4-4-4-12 layout of 36 characters.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

std::string random_digits(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    // randombytes_uniform draws without modulo bias, so each digit is equally likely.
    out.push_back(static_cast<char>('0' + randombytes_uniform(10)));
  }
  return out;
}

std::string keyed_hash(const Key& key, std::string_view text) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), key.data(), key.size());
  char hex[65];
  // A 32-byte digest becomes 64 hex characters plus the NUL, which fills the 65-byte buffer.
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Texts of different lengths return at once, so the timing shows only whether the lengths
  // differ.
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

Result<std::string> hash_password(std::string_view password, PasswordCost cost) {
  char out[crypto_pwhash_STRBYTES];
  // mem_kib is given in KiB and libsodium expects bytes: the default of 19 * 1024 KiB becomes 19
  // MiB. The output string records the algorithm and its costs, which is why verify_password needs
  // no cost argument.
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem_kib * 1024,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error{"out of memory while hashing a password"};
  }
  return std::string(out);
}

bool verify_password(const std::string& stored_hash, std::string_view password) {
  return crypto_pwhash_str_verify(stored_hash.c_str(), password.data(), password.size()) == 0;
}

std::string seal(const Key& key, const Bytes& plain) {
  // The layout is a random nonce followed by the MAC and ciphertext. For a 10-byte secret that is
  // 24 + 16 + 10 = 50 bytes, which encodes to 68 padded base64 characters.
  Bytes box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(),
                        box.data(), key.data());
  std::string out(sodium_base64_encoded_len(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<Bytes> unseal(const Key& key, std::string_view sealed) {
  // An empty text would hand libsodium a null buffer; it can hold no box anyway.
  if (sealed.empty()) return std::nullopt;
  // Decoding never produces more bytes than there are characters, so the text's length is enough
  // for the buffer.
  Bytes box(sealed.size());
  std::size_t length = 0;
  if (sodium_base642bin(box.data(), box.size(), sealed.data(), sealed.size(), nullptr, &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // A decoded text shorter than the nonce plus the MAC cannot hold a box. A wrong key or any
  // changed byte fails the MAC check below, and both cases give nullopt.
  if (length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  Bytes plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES);
  if (crypto_secretbox_open_easy(plain.data(), box.data() + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, box.data(),
                                 key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

namespace {
constexpr const char* kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}

std::string base32_encode(const Bytes& data) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char byte : data) {
    // Only the low bits bits-wide are read, so the bits shifted out of the top of the unsigned
    // buffer do no harm.
    buffer = (buffer << 8) | byte;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Alphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The leftover bits are padded with zeros on the right: the single byte 0xFF encodes as "74".
  if (bits > 0) out.push_back(kBase32Alphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  Bytes out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    // Padding and spaces are skipped, and lower case is accepted.
    if (c == '=' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const char* at = std::strchr(kBase32Alphabet, c);
    // strchr finds the terminator when it searches for '\0', so a NUL in the text is refused here.
    if (!at || c == '\0') return std::nullopt;
    buffer = (buffer << 5) | static_cast<unsigned>(at - kBase32Alphabet);
    bits += 5;
    // Bits left over at the end, fewer than 8, are dropped; they are the zero padding that the
    // encoder added.
    if (bits >= 8) {
      out.push_back(static_cast<unsigned char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

std::string hotp(const Bytes& secret, std::uint64_t counter, int digits) {
  unsigned char message[8];
  // The counter is written as 8 big-endian bytes.
  for (int i = 7; i >= 0; --i) {
    message[i] = static_cast<unsigned char>(counter & 0xFF);
    counter >>= 8;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()), message, sizeof message, digest,
       &length);
  // Dynamic truncation: the low 4 bits of the last digest byte pick an offset from 0 to 15, so
  // offset + 3 stays inside SHA-1's 20 bytes, and the top bit is masked to leave 31 bits.
  int offset = digest[length - 1] & 0x0F;
  std::uint32_t binary = (static_cast<std::uint32_t>(digest[offset] & 0x7F) << 24) |
                         (static_cast<std::uint32_t>(digest[offset + 1]) << 16) |
                         (static_cast<std::uint32_t>(digest[offset + 2]) << 8) |
                         static_cast<std::uint32_t>(digest[offset + 3]);
  std::uint32_t modulo = 1;
  for (int i = 0; i < digits; ++i) modulo *= 10;
  std::string code = std::to_string(binary % modulo);
  // Left-pads with zeros to the full width: a remainder of 42 with 6 digits becomes "000042".
  return std::string(static_cast<std::size_t>(digits) - code.size(), '0') + code;
}

std::string totp(const Bytes& secret, std::int64_t unix_seconds, int digits, int step) {
  // All times within one step share a counter: with a step of 30, seconds 30 through 59 give
  // counter 1.
  return hotp(secret, static_cast<std::uint64_t>(unix_seconds / step), digits);
}

Result<Key> load_or_create_master_key(const std::filesystem::path& file) {
  Key key{};
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) {
    std::ifstream in(file, std::ios::binary);
    std::string hex((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t length = 0;
    // The newline is listed as a character to ignore, so the file written below, hex followed by
    // "\n", reads back; anything that is not exactly 32 bytes is reported as damaged.
    if (sodium_hex2bin(key.data(), key.size(), hex.data(), hex.size(), "\n", &length, nullptr) !=
            0 ||
        length != key.size()) {
      return Error{"the key file " + file.string() + " is damaged"};
    }
    return key;
  }
  randombytes_buf(key.data(), key.size());
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, key.data(), key.size());
  // O_EXCL makes creation fail, rather than overwrite, if a file appeared after the existence
  // check. Mode 0600 limits access to the owner.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return Error{"cannot create the key file " + file.string()};
  std::string text = std::string(hex) + "\n";
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The fsync result is combined with the write result, so a key that did not reach the disk is
  // reported as an error.
  written = ::fsync(fd) == 0 && written;
  ::close(fd);
  if (!written) return Error{"cannot write the key file " + file.string()};
  return key;
}

Key derive_key(const Key& master, std::uint64_t id, const char context[9]) {
  Key sub{};
  // libsodium reads exactly 8 bytes of context. Different ids under the same context give
  // unrelated sub-keys.
  crypto_kdf_derive_from_key(sub.data(), sub.size(), id, context, master.data());
  return sub;
}

}  // namespace ostrel::crypto
