// Engine.IO 4 packets: the transport framing under Socket.IO. A packet is one
// type digit followed by its data; a polling body joins packets with the
// record separator 0x1e. "b" + base64 is a binary message on polling.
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
  std::string data;
  // A binary message (a WebSocket binary frame or a "b" packet on polling);
  // data then holds the undecoded text after "b".
  bool binary = false;

  bool operator==(const EnginePacket&) const = default;
};

inline constexpr char kRecordSeparator = '\x1e';

// One packet from a WebSocket text frame or a polling body; nullopt when the
// text is not a packet (the session is then closed as a parse error).
std::optional<EnginePacket> decode_engine_packet(std::string_view text);

// A polling POST body; nullopt when any of its packets is malformed.
std::optional<std::vector<EnginePacket>> decode_engine_payload(std::string_view body);

std::string encode_engine_packet(EngineType type, std::string_view data = {});

// Joins encoded packets into one polling body.
std::string encode_engine_payload(const std::vector<std::string>& encoded_packets);

}  // namespace ostrel::gateway
