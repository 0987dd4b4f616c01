#include "gateway/engine_packet.hpp"

namespace ostrel::gateway {

std::optional<EnginePacket> decode_engine_packet(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char kind = text.front();
  if (kind == 'b') {
    return EnginePacket{EngineType::message, std::string(text.substr(1)), true};
  }
  if (kind < '0' || kind > '6') return std::nullopt;
  return EnginePacket{static_cast<EngineType>(kind), std::string(text.substr(1)), false};
}

std::optional<std::vector<EnginePacket>> decode_engine_payload(std::string_view body) {
  std::vector<EnginePacket> packets;
  while (true) {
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

std::string encode_engine_payload(const std::vector<std::string>& encoded_packets) {
  std::string body;
  for (std::size_t i = 0; i < encoded_packets.size(); ++i) {
    if (i > 0) body.push_back(kRecordSeparator);
    body.append(encoded_packets[i]);
  }
  return body;
}

}  // namespace ostrel::gateway
