// Socket.IO 5 packets, carried in Engine.IO message packets:
//   <type>[<attachments>-][<namespace>,][<ack id>][<JSON data>]
// The namespace "/" is written without its prefix. A binary packet is
// followed by its attachments, one binary Engine.IO message each; its JSON
// marks where each goes with {"_placeholder":true,"num":N}.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::gateway {

// Object keys keep the order the client gave them, so that what is echoed
// or relayed reads as it was sent.
using PacketJson = nlohmann::ordered_json;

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
  std::optional<PacketJson> data;
  int attachments = 0;               // binary packets only: how many binary messages follow
  std::vector<std::string> buffers;  // those messages, once they arrived

  bool is_binary() const {
    return type == SocketType::binary_event || type == SocketType::binary_ack;
  }
  bool operator==(const SocketPacket&) const = default;
};

// The most attachments one packet may announce.
inline constexpr int kMaxAttachments = 10;

// nullopt when the text is not a valid packet: unknown type, bad attachment
// count, unparsable JSON, or data of the wrong shape for the type (CONNECT
// takes an object, DISCONNECT nothing, EVENT an array whose first element is
// a non-reserved event name or a number, ACK an array).
std::optional<SocketPacket> decode_socket_packet(std::string_view text);

// The packet's text; its buffers are sent after it by the caller. Numbers are
// written as JavaScript writes them, so that echoed data reads the same.
std::string encode_socket_packet(const SocketPacket& packet);

// The EVENT packet ["event", payload] for a namespace.
std::string encode_socket_event(std::string_view nsp, std::string_view event,
                                const nlohmann::json& payload);

// Checks a complete binary packet's placeholders against its buffers and
// numbers them afresh in the order they appear, as a reassembled and
// re-split packet is numbered (a buffer referred to twice is sent twice, one
// never referred to is dropped; with none left the packet becomes a plain
// EVENT or ACK). False when a placeholder names no buffer.
bool renumber_placeholders(SocketPacket& packet);

}  // namespace ostrel::gateway
