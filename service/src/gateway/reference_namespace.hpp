// The behaviour of the Socket.IO protocol's reference test server, which the
// gateway offers on "/" and "/custom" in conformance mode: on connection it
// emits "auth" with the handshake's auth payload, answers "message" by
// emitting "message-back" with the same arguments, and acknowledges
// "message-with-ack" with the same arguments.
#pragma once

#include <optional>
#include <string_view>

#include "gateway/socket_packet.hpp"

namespace ostrel::gateway {

inline bool is_reference_namespace(std::string_view nsp) { return nsp == "/" || nsp == "/custom"; }

// The "auth" event sent right after a namespace connect was accepted.
SocketPacket reference_auth_event(std::string_view nsp, const std::optional<PacketJson>& auth);

// The answer to a complete event (its buffers attached), or nullopt when the
// event asks for none.
std::optional<SocketPacket> reference_answer(const SocketPacket& event);

}  // namespace ostrel::gateway
