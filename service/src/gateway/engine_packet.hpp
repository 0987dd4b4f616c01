// Engine.IO 4 packets: the transport framing under Socket.IO. A packet is one
// type digit followed by its data; a polling body joins packets with the
// record separator 0x1e. Binary messages travel as WebSocket binary frames,
// or on polling as "b" followed by their base64 form.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gateway {

enum class EngineType : char {
  open = '0',
  close = '1',
  ping = '2',
  pong = '3',
  message = '4',
  upgrade = '5',
  noop = '6',
};

struct EnginePacket {
  EngineType type = EngineType::noop;
  // The packet's text, or for a binary message its decoded bytes.
  std::string data;
  bool binary = false;

  bool operator==(const EnginePacket&) const = default;
};

inline constexpr char kRecordSeparator = '\x1e';

// One packet from a WebSocket text frame or a polling body; nullopt when the
// text is not a packet (the session is then closed as a parse error),
// including a "b" packet whose base64 is broken.
std::optional<EnginePacket> decode_engine_packet(std::string_view text);

// A polling POST body; nullopt when any of its packets is malformed.
std::optional<std::vector<EnginePacket>> decode_engine_payload(std::string_view body);

std::string encode_engine_packet(EngineType type, std::string_view data = {});

// A binary message as a polling body carries it: "b" + base64.
std::string encode_binary_for_polling(std::string_view bytes);

// Joins encoded packets into one polling body.
std::string encode_engine_payload(const std::vector<std::string>& encoded_packets);

}  // namespace ostrel::gateway
