/*
 * Converts between Engine.IO 4 packet text and EnginePacket values, and splits or joins polling
 * bodies on the record separator. Binary messages in polling bodies use libsodium's standard
 * base64, which is read with or without padding.
 */
#include "gateway/engine_packet.hpp"

#include <sodium.h>

namespace ostrel::gateway {

namespace {

// Clients pad their base64; unpadded text is accepted as well, as the
// reference server does.
std::optional<std::string> decode_base64(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes, and the extra 3 cover an unpadded tail; e.g. 6
  // characters reserve 6 bytes for the 4 they can yield.
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Only a length that is a multiple of 4 is read as padded; e.g. a 7-character text is read as
  // unpadded base64.
  const int variant = text.size() % 4 == 0 ? sodium_base64_VARIANT_ORIGINAL
                                           : sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, variant) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::optional<EnginePacket> decode_engine_packet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char kind = text.front();
  if (kind == 'b') {
    auto bytes = decode_base64(text.substr(1));
    if (!bytes) return std::nullopt;
    return EnginePacket{EngineType::message, std::move(*bytes), true};
  }
  // Any other type digit, or a non-digit, is not a packet; e.g. "7hello" yields nullopt.
  if (kind < '0' || kind > '6') return std::nullopt;
  return EnginePacket{static_cast<EngineType>(kind), std::string(text.substr(1)), false};
}

std::optional<std::vector<EnginePacket>> decode_engine_payload(std::string_view body) {
  std::vector<EnginePacket> packets;
  while (true) {
    // An empty body or a trailing separator gives an empty packet text, which fails to decode and
    // so rejects the whole body.
    const auto end = body.find(kRecordSeparator);
    auto packet = decode_engine_packet(body.substr(0, end));
    if (!packet) return std::nullopt;
    packets.push_back(std::move(*packet));
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return packets;
}

std::string encode_engine_packet(EngineType type, std::string_view data) {
  std::string encoded;
  encoded.reserve(data.size() + 1);
  encoded.push_back(static_cast<char>(type));
  encoded.append(data);
  return encoded;
}

std::string encode_binary_for_polling(std::string_view bytes) {
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string text(size + 1, '\0');
  text[0] = 'b';
  sodium_bin2base64(text.data() + 1, size, reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  // ENCODED_LEN counts the terminating zero that sodium_bin2base64 writes, so the string is one
  // byte too long until this.
  text.resize(text.size() - 1);  // the terminating zero
  return text;
}

std::string encode_engine_payload(const std::vector<std::string>& encoded_packets) {
  std::string body;
  for (std::size_t i = 0; i < encoded_packets.size(); ++i) {
    if (i > 0) body.push_back(kRecordSeparator);
    body.append(encoded_packets[i]);
  }
  return body;
}

}  // namespace ostrel::gateway
