#include "gateway/websocket_frame.hpp"

namespace ostrel::gateway {

namespace {

std::size_t header_size(std::size_t payload) {
  if (payload < 126) return 2;
  if (payload <= 0xFFFF) return 4;
  return 10;
}

void write_header(std::string& out, WsOpcode opcode, std::size_t payload) {
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (payload < 126) {
    out.push_back(static_cast<char>(payload));
  } else if (payload <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(payload >> 8));
    out.push_back(static_cast<char>(payload & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      out.push_back(static_cast<char>((static_cast<std::uint64_t>(payload) >> shift) & 0xFF));
    }
  }
}

bool is_known(std::uint8_t opcode) {
  switch (static_cast<WsOpcode>(opcode)) {
    case WsOpcode::continuation:
    case WsOpcode::text:
    case WsOpcode::binary:
    case WsOpcode::close:
    case WsOpcode::ping:
    case WsOpcode::pong:
      return true;
  }
  return false;
}

}  // namespace

std::string encode_websocket_frame(WsOpcode opcode, std::string_view payload) {
  std::string frame;
  frame.reserve(header_size(payload.size()) + payload.size());
  write_header(frame, opcode, payload.size());
  frame.append(payload);
  return frame;
}

EncodedPacket::EncodedPacket(std::string_view packet)
    : bytes_(encode_websocket_frame(WsOpcode::text, packet)),
      header_size_(header_size(packet.size())) {}

WsParse parse_websocket_frame(std::string_view input, std::size_t max_payload) {
  WsParse result;
  if (input.size() < 2) return result;
  const auto byte0 = static_cast<std::uint8_t>(input[0]);
  const auto byte1 = static_cast<std::uint8_t>(input[1]);
  const std::uint8_t opcode = byte0 & 0x0F;
  const bool control = (opcode & 0x08) != 0;
  result.frame.fin = (byte0 & 0x80) != 0;
  if ((byte0 & 0x70) != 0 || (byte1 & 0x80) == 0 || !is_known(opcode)) {
    result.status = WsParse::Status::protocol_error;
    return result;
  }
  result.frame.opcode = static_cast<WsOpcode>(opcode);
  std::uint64_t length = byte1 & 0x7F;
  std::size_t at = 2;
  if (control && (length > 125 || !result.frame.fin)) {
    result.status = WsParse::Status::protocol_error;
    return result;
  }
  const std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  if (input.size() < at + extended) return result;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) {
      length = (length << 8) | static_cast<std::uint8_t>(input[at + i]);
    }
    at += extended;
    // The shortest form is required, and the top bit of the 64-bit form is 0.
    if ((extended == 2 && length < 126) || (extended == 8 && length <= 0xFFFF) ||
        (length >> 63) != 0) {
      result.status = WsParse::Status::protocol_error;
      return result;
    }
  }
  if (length > max_payload) {
    result.status = WsParse::Status::too_big;
    return result;
  }
  if (input.size() < at + 4 + length) return result;
  const auto* mask = input.data() + at;
  at += 4;
  result.frame.payload.assign(input.data() + at, static_cast<std::size_t>(length));
  for (std::size_t i = 0; i < result.frame.payload.size(); ++i) {
    result.frame.payload[i] = static_cast<char>(result.frame.payload[i] ^ mask[i % 4]);
  }
  result.consumed = at + static_cast<std::size_t>(length);
  result.status = WsParse::Status::frame;
  return result;
}

}  // namespace ostrel::gateway
