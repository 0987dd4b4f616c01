// Feeds arbitrary bytes to what the media server reads from a client before
// any room logic: the signalling request decoder, the trickle candidate JSON
// inside it, the data packet decoder, the token check and the request target.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "auth/token.hpp"
#include "livekit.pb.h"
#include "room/room_manager.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  livekit::SignalRequest request;
  if (request.ParseFromArray(data, static_cast<int>(size)) && request.has_trickle()) {
    const auto init = nlohmann::json::parse(request.trickle().candidateinit(), nullptr, false);
    if (init.is_object()) (void)init.value("sdpMLineIndex", nlohmann::json(0));
  }
  livekit::DataPacket packet;
  (void)packet.ParseFromArray(data, static_cast<int>(size));
  static const ostrel::media::auth::KeySet keys{{"key", "secret"}};
  (void)ostrel::media::auth::verify(bytes, keys, 1'800'000'000);
  (void)ostrel::media::room::parse_target(bytes);
  return 0;
}
