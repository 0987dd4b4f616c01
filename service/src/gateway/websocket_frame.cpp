/*
 * Encodes server frames and parses client frames; outgoing frames are never masked and incoming
 * ones are unmasked. parse_websocket_frame reads the two fixed header bytes, then the extended
 * length, then the four-byte mask. It returns need_more whenever the input ends early, so the
 * caller can call again once more bytes arrive, and it checks the header before waiting for the
 * payload. EncodedPacket keeps one encoded frame together with its header size, so the bare packet
 * can be read back out of it.
 */
#include "gateway/websocket_frame.hpp"

namespace ostrel::gateway {

namespace {

// Up to 125 bytes fit the second byte, up to 65535 take two more bytes after 126, and anything
// larger takes eight bytes after 127; a 300-byte payload takes a 4-byte header.
std::size_t header_size(std::size_t payload) {
  if (payload < 126) return 2;
  if (payload <= 0xFFFF) return 4;
  return 10;
}

void write_header(std::string& out, WsOpcode opcode, std::size_t payload) {
  // FIN is always set, so every frame holds a whole message.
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

// header_size must match what encode_websocket_frame wrote, because packet() skips exactly that
// many bytes.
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
  // The reserved bits must be zero and the mask bit must be set.
  if ((byte0 & 0x70) != 0 || (byte1 & 0x80) == 0 || !is_known(opcode)) {
    result.status = WsParse::Status::protocol_error;
    return result;
  }
  result.frame.opcode = static_cast<WsOpcode>(opcode);
  std::uint64_t length = byte1 & 0x7F;
  std::size_t at = 2;
  // Control frames (opcode bit 0x08) carry at most 125 bytes and are never fragmented.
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
  // The limit is checked from the header alone, so an oversized frame is refused before its
  // payload is buffered.
  if (length > max_payload) {
    result.status = WsParse::Status::too_big;
    return result;
  }
  // The mask key follows the length; payload byte i is XORed with mask byte i mod 4.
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

// Lone continuation bytes, 0xC0, 0xC1 and every byte from 0xF5 up fail the lead check.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The range of the second byte narrows for the leads that could start an
    // overlong form, a surrogate or a code point above U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails.
    if (text.size() - i < length) return false;
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace ostrel::gateway
