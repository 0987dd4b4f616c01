// Validation of the payloads clients send over the gateway. A payload that
// fails is ignored by the gateway, like an unknown event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gateway/socket_packet.hpp"

namespace ostrel::gateway {

// A UUID in its textual form: 8-4-4-4-12 hexadecimal digits, either case, any version.
bool is_identifier(std::string_view text);

// channel:subscribe and channel:unsubscribe: {channelId}.
struct ChannelRequest {
  std::string channel_id;
};
std::optional<ChannelRequest> parse_channel_request(const PacketJson& payload);

// typing:set: {channelId, active}.
struct TypingRequest {
  std::string channel_id;
  bool active = false;
};
std::optional<TypingRequest> parse_typing_request(const PacketJson& payload);

}  // namespace ostrel::gateway
