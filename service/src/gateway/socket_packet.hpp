// Socket.IO 5 packets, carried in Engine.IO message packets:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
// The namespace "/" is written without its prefix.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gateway {

enum class SocketType : int {
  connect = 0,
  disconnect = 1,
  event = 2,
  ack = 3,
  connect_error = 4,
  binary_event = 5,
  binary_ack = 6,
};

struct SocketPacket {
  SocketType type = SocketType::event;
  std::string nsp = "/";
  std::optional<std::uint64_t> id;
  std::optional<nlohmann::json> data;
  int attachments = 0;  // binary packets only

  bool operator==(const SocketPacket&) const = default;
};

// nullopt when the text is not a valid packet: unknown type, bad attachment
// count, unparsable JSON, or data of the wrong shape for the type (CONNECT
// takes an object, DISCONNECT nothing, EVENT an array whose first element is
// a non-reserved event name or a number, ACK an array).
std::optional<SocketPacket> decode_socket_packet(std::string_view text);

std::string encode_socket_packet(const SocketPacket& packet);

// The EVENT packet ["event", payload] for a namespace.
std::string encode_socket_event(std::string_view nsp, std::string_view event,
                                const nlohmann::json& payload);

}  // namespace ostrel::gateway
