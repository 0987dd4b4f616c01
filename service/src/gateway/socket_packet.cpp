/*
 * Decodes and encodes Socket.IO packet text. decode_socket_packet reads the header left to right
 * (type digit, attachment count of binary types, namespace up to its comma, ack id), bounds the
 * JSON nesting before parsing, then checks the data's shape against the type. encode_socket_packet
 * writes the same fields back, with floating-point numbers written as JavaScript writes them so
 * that echoed data keeps its text. renumber_placeholders runs once a binary packet's buffers have
 * arrived and rebuilds the buffer list in placeholder order.
 */
#include "gateway/socket_packet.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace ostrel::gateway {
namespace {

// Arrays and objects count together, so [[{}]] has depth 3.
constexpr std::size_t kMaxJsonDepth = 64;
// Fifteen digits stay below 2^53, about 9.007e15, so every accepted id is an exact JavaScript
// number.
constexpr std::size_t kMaxIdDigits = 15;  // stays exact as a JavaScript number

// Event names a client may not send; numeric event names are never checked against this list.
constexpr std::array<std::string_view, 6> kReservedEvents = {
    "connect", "connect_error", "disconnect", "disconnecting", "newListener", "removeListener"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Deeply nested JSON is refused before parsing so that a hostile packet
// cannot exhaust the stack of the parser or of the value's destructor.
bool nesting_within_limit(std::string_view text) {
  // Brackets inside strings are skipped, and an escaped quote does not end a string; a closing
  // bracket at depth 0 is ignored, which leaves malformed text for the parser to reject.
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
      // Stops at the 65th unclosed bracket without scanning the rest.
      if (++depth > kMaxJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// For every type but disconnect, data may be absent; when it is present, it must have the shape
// the type takes.
bool data_fits_type(SocketType type, const std::optional<PacketJson>& data) {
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
      // An event needs at least its name.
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

// A double as JavaScript's Number.prototype.toString writes it: the shortest
// digits that read back the same, in plain notation from 1e-6 up to 1e21.
void append_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";  // JSON has no infinities; JSON.stringify writes null
    return;
  }
  if (value == 0) {
    out += '0';
    return;
  }
  // to_chars in scientific format without a precision gives the shortest digits that read back the
  // same: 1234.5 becomes "1.2345e+03", so digits is "12345", k = 5, exponent 3 and n = 4.
  std::array<char, 64> text{};
  const auto result =
      std::to_chars(text.data(), text.data() + text.size(), value, std::chars_format::scientific);
  std::string_view scientific(text.data(), static_cast<std::size_t>(result.ptr - text.data()));
  if (scientific.front() == '-') {
    out += '-';
    scientific.remove_prefix(1);
  }
  const auto e = scientific.find('e');
  std::string digits(1, scientific.front());
  if (e > 1) digits.append(scientific.substr(2, e - 2));  // after "d."
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the value is 0.<digits> x 10^n
  // A whole number is padded with zeros: 1e20 has digits "1" and n = 21, giving 21 characters.
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits.front();
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += n - 1 >= 0 ? "e+" : "e-";
    out += std::to_string(std::abs(n - 1));
  }
}

// Writes JSON as dump does, except that floats go through append_number; keys and other scalars
// use dump, with invalid UTF-8 replaced instead of throwing.
void append_json(std::string& out, const PacketJson& value) {
  switch (value.type()) {
    case PacketJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        out += PacketJson(key).dump(-1, ' ', false, PacketJson::error_handler_t::replace);
        out += ':';
        append_json(out, item);
      }
      out += '}';
      return;
    }
    case PacketJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        append_json(out, item);
      }
      out += ']';
      return;
    }
    case PacketJson::value_t::number_float:
      append_number(out, value.get<double>());
      return;
    default:
      out += value.dump(-1, ' ', false, PacketJson::error_handler_t::replace);
  }
}

// Only a _placeholder that is the boolean true marks a placeholder; any other object is walked as
// plain data.
bool is_placeholder(const PacketJson& value) {
  if (!value.is_object()) return false;
  const auto it = value.find("_placeholder");
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// Walks the value depth first, appends each referenced buffer to renumbered in the order it is
// met, and rewrites num to its new index: placeholders naming 2 and then 0 become 0 and 1, with
// buffers[2] first.
bool renumber(PacketJson& value, const std::vector<std::string>& buffers,
              std::vector<std::string>& renumbered) {
  if (is_placeholder(value)) {
    const auto it = value.find("num");
    // num must be an unsigned integer below the buffer count; a negative or fractional num fails
    // the whole packet.
    if (it == value.end() || !it->is_number_unsigned() ||
        it->get<std::uint64_t>() >= buffers.size()) {
      return false;
    }
    renumbered.push_back(buffers[it->get<std::size_t>()]);
    // The placeholder object is replaced outright, so it loses any other keys it had.
    value = PacketJson{{"_placeholder", true}, {"num", renumbered.size() - 1}};
    return true;
  }
  if (value.is_array() || value.is_object()) {
    for (auto& item : value) {
      if (!renumber(item, buffers, renumbered)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<SocketPacket> decode_socket_packet(std::string_view text) {
  // The type digits '0' to '6' map straight onto SocketType.
  if (text.empty() || text.front() < '0' || text.front() > '6') return std::nullopt;
  SocketPacket packet;
  packet.type = static_cast<SocketType>(text.front() - '0');
  std::size_t i = 1;

  if (packet.is_binary()) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    // A binary type needs one or two digits and then '-': "51-" announces one attachment.
    if (i == start || i >= text.size() || text[i] != '-' || i - start > 2) return std::nullopt;
    packet.attachments = std::stoi(std::string(text.substr(start, i - start)));
    if (packet.attachments < 1 || packet.attachments > kMaxAttachments) return std::nullopt;
    ++i;  // the '-'
  }

  // A namespace starts with '/' and runs to the first comma, or to the end when there is no comma;
  // without one the packet keeps the default "/".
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

  // Leading digits here are always read as the ack id, so "212[...]" is an event with id 12.
  if (i < text.size() && is_digit(text[i])) {
    const std::size_t start = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    if (i - start > kMaxIdDigits) return std::nullopt;
    packet.id = std::stoull(std::string(text.substr(start, i - start)));
  }

  // Whatever remains is the JSON data; with nothing left, data stays nullopt.
  if (i < text.size()) {
    const auto json_text = text.substr(i);
    if (!nesting_within_limit(json_text)) return std::nullopt;
    auto data = PacketJson::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (data.is_discarded()) return std::nullopt;
    packet.data = std::move(data);
  }

  if (!data_fits_type(packet.type, packet.data)) return std::nullopt;
  return packet;
}

// Writes the fields in the order decode reads them; "/" and an empty namespace are left out, and
// either one decodes back as "/".
std::string encode_socket_packet(const SocketPacket& packet) {
  std::string text(1, static_cast<char>('0' + static_cast<int>(packet.type)));
  if (packet.is_binary()) {
    text += std::to_string(packet.attachments);
    text += '-';
  }
  if (!packet.nsp.empty() && packet.nsp != "/") {
    text += packet.nsp;
    text += ',';
  }
  if (packet.id) text += std::to_string(*packet.id);
  if (packet.data) append_json(text, *packet.data);
  return text;
}

// Builds the text straight from nlohmann::json, so numbers here are written by dump, not in the
// JavaScript form.
std::string encode_socket_event(std::string_view nsp, std::string_view event,
                                const nlohmann::json& payload) {
  std::string text = "2";
  if (!nsp.empty() && nsp != "/") {
    text += nsp;
    text += ',';
  }
  text += '[';
  text += nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ',';
  text += payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += ']';
  return text;
}

// packet.buffers is replaced only when every placeholder names an existing buffer; on failure the
// old buffers stay.
bool renumber_placeholders(SocketPacket& packet) {
  std::vector<std::string> renumbered;
  if (packet.data && !renumber(*packet.data, packet.buffers, renumbered)) return false;
  packet.buffers = std::move(renumbered);
  // A buffer named by two placeholders is counted twice.
  packet.attachments = static_cast<int>(packet.buffers.size());
  if (packet.buffers.empty() && packet.is_binary()) {
    // Nothing binary is left: the packet is an ordinary one.
    packet.type = packet.type == SocketType::binary_event ? SocketType::event : SocketType::ack;
  }
  return true;
}

}  // namespace ostrel::gateway
