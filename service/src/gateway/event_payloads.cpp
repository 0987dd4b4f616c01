/*
 * Checks client payloads for the channel and typing events. Each parser gets its channelId through
 * identifier_field, which needs a JSON object holding that key as a string in UUID text form, and
 * returns it lower-cased. The typing parser also requires a boolean "active".
 */
#include "gateway/event_payloads.hpp"

#include <cctype>

namespace ostrel::gateway {
namespace {

std::optional<std::string> identifier_field(const PacketJson& payload, const char* name) {
  if (!payload.is_object()) return std::nullopt;
  const auto it = payload.find(name);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (!is_identifier(text)) return std::nullopt;
  // Identifiers are case-insensitive; rooms are keyed by the lower-case form.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool is_identifier(std::string_view text) {
  // Example: "123e4567-e89b-12d3-a456-426614174000" has 36 characters, hyphens at indexes 8, 13,
  // 18 and 23, and hex digits in every other place.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    const auto c = static_cast<unsigned char>(text[i]);
    if (hyphen_place ? c != '-' : !std::isxdigit(c)) return false;
  }
  return true;
}

std::optional<ChannelRequest> parse_channel_request(const PacketJson& payload) {
  auto channel_id = identifier_field(payload, "channelId");
  if (!channel_id) return std::nullopt;
  return ChannelRequest{std::move(*channel_id)};
}

std::optional<TypingRequest> parse_typing_request(const PacketJson& payload) {
  auto channel_id = identifier_field(payload, "channelId");
  if (!channel_id) return std::nullopt;
  // This is reached only after identifier_field has found an object, so find here always searches
  // an object.
  const auto active = payload.find("active");
  if (active == payload.end() || !active->is_boolean()) return std::nullopt;
  return TypingRequest{std::move(*channel_id), active->get<bool>()};
}

}  // namespace ostrel::gateway
