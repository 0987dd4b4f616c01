/*
 * Builds the replies of the reference test namespaces: the "auth" event that greets an accepted
 * connect, and the answer to each incoming event. reference_answer copies the event's namespace,
 * buffers and the arguments after its name into a new packet, so the caller can encode and send it
 * as is.
 */
#include "gateway/reference_namespace.hpp"

namespace ostrel::gateway {

SocketPacket reference_auth_event(std::string_view nsp, const std::optional<PacketJson>& auth) {
  SocketPacket packet;
  packet.type = SocketType::event;
  packet.nsp = std::string(nsp);
  // A connect without an auth payload is answered with an empty object, so the event always has
  // two elements.
  packet.data = PacketJson::array({"auth", auth.value_or(PacketJson::object())});
  return packet;
}

std::optional<SocketPacket> reference_answer(const SocketPacket& event) {
  // No data, or a numeric event name, gets no answer.
  if (!event.data || !event.data->front().is_string()) return std::nullopt;
  const auto& name = event.data->front().get_ref<const std::string&>();
  const bool binary = !event.buffers.empty();
  SocketPacket answer;
  answer.nsp = event.nsp;
  answer.buffers = event.buffers;
  answer.attachments = static_cast<int>(event.buffers.size());
  answer.data = PacketJson::array();
  if (name == "message") {
    answer.type = binary ? SocketType::binary_event : SocketType::event;
    answer.data->push_back("message-back");
  } else if (name == "message-with-ack" && event.id) {
    answer.type = binary ? SocketType::binary_ack : SocketType::ack;
    answer.id = event.id;
  } else {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < event.data->size(); ++i) answer.data->push_back((*event.data)[i]);
  return answer;
}

}  // namespace ostrel::gateway
