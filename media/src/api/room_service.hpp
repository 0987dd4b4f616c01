// The RoomService API as the real server serves it (Twirp over HTTP: POST
// /twirp/livekit.RoomService/<Method>, a server token as Bearer, protobuf or
// JSON bodies), so the service can be pointed at either server.
#pragma once

#include <cstdint>
#include <string_view>

#include "signal/connection.hpp"

namespace ostrel::media::room {
class RoomManager;
}

namespace ostrel::media::api {

inline constexpr std::string_view kRoomServicePrefix = "/twirp/livekit.RoomService/";

signal::Response handle_room_service(room::RoomManager& rooms, const signal::Request& request,
                                     std::string_view method, std::int64_t now_seconds);

}  // namespace ostrel::media::api
