// Hostile WebSocket traffic for the gateway: a client connected over
// loopback TCP sends frames built from the input to a WebSocket session of
// the gateway (conformance namespaces on, so binary attachments are echoed
// too), then hangs up. The input is a list of records
//   [first byte of the frame: FIN, RSV bits, opcode] [length] [payload...]
// which the client frames and masks as a browser would; a first byte of 0xff
// sends the payload as raw bytes instead, so broken framing is reached too.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/gateway.hpp"
#include "loopback.hpp"

namespace {

using namespace ostrel::gateway;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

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

// A client frame: masked, with the shortest length encoding.
std::string client_frame(std::uint8_t first_byte, std::string_view payload) {
  static constexpr std::uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string frame(1, static_cast<char>(first_byte));
  const std::size_t size = payload.size();
  if (size < 126) {
    frame += static_cast<char>(0x80 | size);
  } else {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(size >> 8);
    frame += static_cast<char>(size & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  for (std::size_t i = 0; i < size; ++i) {
    frame += static_cast<char>(static_cast<std::uint8_t>(payload[i]) ^ kMask[i % 4]);
  }
  return frame;
}

std::string wire_bytes(std::string_view input) {
  std::string wire;
  while (input.size() >= 2) {
    const auto first_byte = static_cast<std::uint8_t>(input[0]);
    const std::size_t length =
        std::min<std::size_t>(static_cast<std::uint8_t>(input[1]), input.size() - 2);
    const auto payload = input.substr(2, length);
    input.remove_prefix(2 + length);
    wire += first_byte == 0xff ? std::string(payload) : client_frame(first_byte, payload);
  }
  return wire;
}

void run_until_idle(asio::io_context& io) {
  for (int turns = 0; turns < 10000; ++turns) {
    io.restart();
    if (io.poll() == 0) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  asio::io_context io;
  AllowAll delegate;
  auto options = GatewayOptions::reference();
  options.max_payload = 4096;
  options.ping_interval = std::chrono::hours(1);
  options.connect_timeout = std::chrono::hours(1);
  {
    Gateway gateway(io, delegate, options);
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    tcp::socket client(io);
    ostrel::fuzz::connect_loopback(client, acceptor.local_endpoint());
    tcp::socket server = ostrel::fuzz::accept_one(acceptor);

    ostrel::http::Request upgrade{bhttp::verb::get, "/socket.io/?EIO=4&transport=websocket", 11};
    upgrade.set(bhttp::field::host, "127.0.0.1");
    upgrade.set(bhttp::field::upgrade, "websocket");
    upgrade.set(bhttp::field::connection, "Upgrade");
    upgrade.set(bhttp::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    upgrade.set(bhttp::field::sec_websocket_version, "13");
    gateway.upgrade(boost::beast::tcp_stream(std::move(server)), std::move(upgrade), {"127.0.0.1"});
    run_until_idle(io);

    // The gateway's answers are not read: what it cannot write stays queued.
    ostrel::fuzz::write_all(client, wire_bytes(input));
    run_until_idle(io);
    boost::system::error_code ec;
    client.close(ec);
    run_until_idle(io);
    gateway.shutdown();
    run_until_idle(io);
  }
  io.restart();
  io.poll();
  return 0;
}
