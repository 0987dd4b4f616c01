// WebSocket frames as the gateway writes and reads them (RFC 6455). Frames
// from the server are never masked, so one encoded frame can be written to
// every recipient of an event; frames from clients are always masked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gateway {

enum class WsOpcode : std::uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// A complete, unfragmented server frame carrying the payload.
std::string encode_websocket_frame(WsOpcode opcode, std::string_view payload);

// An Engine.IO packet encoded once for both transports: the WebSocket text
// frame, whose payload is the packet itself as long-polling sends it.
class EncodedPacket {
 public:
  explicit EncodedPacket(std::string_view packet);
  std::string_view frame() const { return bytes_; }
  std::string_view packet() const { return std::string_view(bytes_).substr(header_size_); }

 private:
  std::string bytes_;
  std::size_t header_size_;
};

// One frame read from a client, its payload unmasked.
struct WsFrame {
  bool fin = true;
  WsOpcode opcode = WsOpcode::text;
  std::string payload;
};

struct WsParse {
  enum class Status { frame, need_more, protocol_error, too_big };
  Status status = Status::need_more;
  WsFrame frame;
  std::size_t consumed = 0;  // bytes of the input the frame took
};

// Reads one client frame from the start of the input. Unmasked frames,
// reserved bits (no extension is negotiated), unknown opcodes and malformed
// control frames are protocol errors; a payload over max_payload is too big.
WsParse parse_websocket_frame(std::string_view input, std::size_t max_payload);

// Whether a whole text message is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF), as a text message must be.
bool is_valid_utf8(std::string_view text);

}  // namespace ostrel::gateway
