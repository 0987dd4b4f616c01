#include "gateway/socket_packet.hpp"

#include <algorithm>
#include <array>

namespace ostrel::gateway {
namespace {

constexpr std::size_t kMaxJsonDepth = 64;
constexpr std::size_t kMaxIdDigits = 15;  // stays exact as a JavaScript number
constexpr int kMaxAttachments = 10;

constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Deeply nested JSON is refused before parsing so that a hostile packet
// cannot exhaust the stack of the parser or of the value's destructor.
bool nesting_within_limit(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool data_fits_type(SocketType type, const std::optional<nlohmann::json>& data) {
  switch (type) {
    case SocketType::connect:
      return !data || data->is_object();
    case SocketType::disconnect:
      return !data;
    case SocketType::connect_error:
      return !data || data->is_string() || data->is_object();
    case SocketType::event:
    case SocketType::binary_event: {
      if (!data) return true;
      if (!data->is_array() || data->empty()) return false;
      const auto& name = data->front();
      if (name.is_number()) return true;
      if (!name.is_string()) return false;
      const auto& text = name.get_ref<const std::string&>();
      return std::find(kReservedEvents.begin(), kReservedEvents.end(), text) ==
             kReservedEvents.end();
    }
    case SocketType::ack:
    case SocketType::binary_ack:
      return !data || data->is_array();
  }
  return false;
}

}  // namespace

std::optional<SocketPacket> decode_socket_packet(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
  SocketPacket packet;
  packet.type = static_cast<SocketType>(text.front() - '0');
  std::size_t i = 1;

  if (packet.type == SocketType::binary_event || packet.type == SocketType::binary_ack) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i == start || i >= text.size() || text[i] != '-' || i - start > 2) return std::nullopt;
    packet.attachments = std::stoi(std::string(text.substr(start, i - start)));
    if (packet.attachments < 1 || packet.attachments > kMaxAttachments) return std::nullopt;
    ++i;  // the '-'
  }

  if (i < text.size() && text[i] == '/') {
    const auto comma = text.find(',', i);
    if (comma == std::string_view::npos) {
      packet.nsp = std::string(text.substr(i));
      i = text.size();
    } else {
      packet.nsp = std::string(text.substr(i, comma - i));
      i = comma + 1;
    }
  }

  if (i < text.size() && is_digit(text[i])) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i - start > kMaxIdDigits) return std::nullopt;
    packet.id = std::stoull(std::string(text.substr(start, i - start)));
  }

  if (i < text.size()) {
    const auto json_text = text.substr(i);
    if (!nesting_within_limit(json_text)) return std::nullopt;
    auto data = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return std::nullopt;
    packet.data = std::move(data);
  }

  if (!data_fits_type(packet.type, packet.data)) return std::nullopt;
  return packet;
}

std::string encode_socket_packet(const SocketPacket& packet) {
  std::string text(1, static_cast<char>('0' + static_cast<int>(packet.type)));
  if (packet.type == SocketType::binary_event || packet.type == SocketType::binary_ack) {
    text += std::to_string(packet.attachments);
    text += '-';
  }
  if (!packet.nsp.empty() && packet.nsp != "/") {
    text += packet.nsp;
    text += ',';
  }
  if (packet.id) text += std::to_string(*packet.id);
  if (packet.data)
    text += packet.data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text;
}

std::string encode_socket_event(std::string_view nsp, std::string_view event,
                                const nlohmann::json& payload) {
  SocketPacket packet;
  packet.type = SocketType::event;
  packet.nsp = std::string(nsp);
  packet.data = nlohmann::json::array({std::string(event), payload});
  return encode_socket_packet(packet);
}

}  // namespace ostrel::gateway
