// Hostile input for the gateway's parsers and its session logic: the input
// is split into polling bodies that a connected client posts to one session,
// and every piece also goes through the packet decoders directly.
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/engine_packet.hpp"
#include "gateway/event_payloads.hpp"
#include "gateway/gateway.hpp"
#include "gateway/socket_packet.hpp"

namespace {

using namespace ostrel::gateway;
namespace bhttp = boost::beast::http;

// Accepts any non-empty token, deriving the identity from its first eight characters with a
// one-hour expiry, and allows every subscription.
class AllowAll : public GatewayDelegate {
 public:
  std::optional<Identity> authenticate(std::string_view token) override {
    if (token.empty()) return std::nullopt;
    return Identity{std::string(token.substr(0, 8)), std::string(token.substr(0, 8)),
                    std::chrono::system_clock::now() + std::chrono::hours(1)};
  }
  bool can_subscribe(const std::string&, const std::string&) override { return true; }
  void presence_changed(const std::string&, bool) override {}
};

// Sends each piece through the engine and socket decoders and re-encoders, whatever the session
// does with it. Only the second element of an array payload goes to the request parsers.
void decode_directly(std::string_view piece) {
  if (auto packets = decode_engine_payload(piece)) {
    for (const auto& packet : *packets) {
      (void)encode_engine_packet(packet.type, packet.data);
      if (auto socket = decode_socket_packet(packet.data)) {
        (void)encode_socket_packet(*socket);
        if (socket->data && socket->data->is_array() && socket->data->size() > 1) {
          (void)parse_channel_request((*socket->data)[1]);
          (void)parse_typing_request((*socket->data)[1]);
        }
      }
    }
  }
}

using Answer = std::shared_ptr<std::optional<std::string>>;

// Posts one request and runs only the handlers that are ready now. The shared answer stays empty
// while the gateway holds the request, and a later `poll` can fill it.
Answer send(Gateway& gateway, boost::asio::io_context& io, bhttp::verb method,
            const std::string& target, std::string body) {
  ostrel::http::Request request{method, target, 11};
  request.body() = std::move(body);
  request.prepare_payload();
  auto answer = std::make_shared<std::optional<std::string>>();
  gateway.handle(std::move(request), {"127.0.0.1"},
                 [answer](ostrel::http::Response&& response) { *answer = response.body(); });
  io.poll();
  io.restart();
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  AllowAll delegate;
  GatewayOptions options;
  options.max_payload = 4096;
  {
    Gateway gateway(io, delegate, options);
    const auto open =
        send(gateway, io, bhttp::verb::get, "/socket.io/?EIO=4&transport=polling", "");
    // Drops the first character of the open answer and reads the session id from the JSON after
    // it.
    const auto sid = nlohmann::json::parse(open->value().substr(1)).at("sid").get<std::string>();
    const auto url = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
    // Opens the namespace with a non-empty token, which `AllowAll` would accept.
    send(gateway, io, bhttp::verb::post, url, "40/realtime,{\"token\":\"fuzzuser\"}");
    // Pieces separated by a newline are separate POSTs; a poll is kept held.
    Answer poll;
    std::size_t start = 0;
    // The `<=` also sends the text after the last newline, even when it is empty: "a\nb" gives "a"
    // and "b", and an empty input gives one empty piece.
    while (start <= input.size()) {
      const auto end = std::min(input.find('\n', start), input.size());
      const auto piece = input.substr(start, end - start);
      decode_directly(piece);
      send(gateway, io, bhttp::verb::post, url, std::string(piece));
      // Stops once the gateway has dropped the session, since further posts would find no session.
      if (gateway.session_count() == 0) break;
      gateway.emit_to_channel("0f8fad5b-d9cb-469f-a165-70867728950e", "message:created",
                              nlohmann::json{{"n", start}});
      // A new poll is sent only when none exists or the last one was answered, so at most one poll
      // is held at a time.
      if (!poll || *poll) poll = send(gateway, io, bhttp::verb::get, url, "");
      start = end + 1;
    }
  }
  // Runs handlers still queued when the gateway was destroyed at the end of the block.
  io.poll();
  return 0;
}
