// ostrel-media: a forwarding media server that speaks the LiveKit client
// protocol. Usage:
//   ostrel-media [--port N] [--bind ADDR] [--api-key KEY --api-secret SECRET]
//                [--ice-address ADDR]... [--max-participants N] [--max-rooms N]
//                [--webhook-url http://HOST:PORT/PATH] [--resume-grace-ms N]
// The key and secret may also come from OSTREL_MEDIA_API_KEY and
// OSTREL_MEDIA_API_SECRET. The port defaults to the build profile's media port.
#include <gst/gst.h>
#include <sodium.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel_build_config.hpp"
#include "room/room_manager.hpp"
#include "rtc/peer_connection.hpp"
#include "signal/http_server.hpp"

namespace {

struct Options {
  unsigned short port = static_cast<unsigned short>(ostrel::build::kDevPortMedia);
  std::string bind = "127.0.0.1";
  std::string api_key;
  std::string api_secret;
  std::vector<std::string> ice_addresses;
  std::size_t max_participants = 100;
  std::size_t max_rooms = 1000;
  std::string webhook_url;
  unsigned long resume_grace_ms = 10000;
};

std::optional<Options> parse(int argc, char** argv) {
  Options options;
  if (const char* key = std::getenv("OSTREL_MEDIA_API_KEY")) options.api_key = key;
  if (const char* secret = std::getenv("OSTREL_MEDIA_API_SECRET")) options.api_secret = secret;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) {
      std::cerr << "ostrel-media: " << arg << " needs a value\n";
      return std::nullopt;
    }
    const std::string value = argv[++i];
    try {
      if (arg == "--port")
        options.port = static_cast<unsigned short>(std::stoul(value));
      else if (arg == "--bind")
        options.bind = value;
      else if (arg == "--api-key")
        options.api_key = value;
      else if (arg == "--api-secret")
        options.api_secret = value;
      else if (arg == "--ice-address")
        options.ice_addresses.push_back(value);
      else if (arg == "--max-participants")
        options.max_participants = std::stoul(value);
      else if (arg == "--max-rooms")
        options.max_rooms = std::stoul(value);
      else if (arg == "--webhook-url")
        options.webhook_url = value;
      else if (arg == "--resume-grace-ms")
        options.resume_grace_ms = std::stoul(value);
      else {
        std::cerr << "ostrel-media: unknown option " << arg << "\n";
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::cerr << "ostrel-media: " << arg << " needs a number\n";
      return std::nullopt;
    }
  }
  if (options.api_key.empty() || options.api_secret.empty()) {
    std::cerr << "ostrel-media: an API key and secret are needed (--api-key, --api-secret)\n";
    return std::nullopt;
  }
  return options;
}

// Loads the plugins whose elements webrtcbin makes only once a peer
// connection is negotiated (ICE, SRTP, SCTP, RTP and the data channels' app
// elements), so that the first participant after a start does not wait for
// them. A plugin that cannot load shows itself at that negotiation, as before.
void load_transport_plugins() {
  for (const char* name : {"nice", "srtp", "sctp", "rtp", "app", "coreelements"}) {
    if (GstPlugin* plugin = gst_plugin_load_by_name(name)) gst_object_unref(plugin);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  if (!options) return 2;
  if (sodium_init() < 0) return 1;
  gst_init(nullptr, nullptr);
  if (!ostrel::media::rtc::prepare_peer_connections()) {
    std::cerr << "ostrel-media: GStreamer's webrtcbin or dtls element is missing "
                 "(gstreamer1.0-plugins-bad)\n";
    return 1;
  }
  load_transport_plugins();

  boost::asio::io_context io(1);
  ostrel::media::room::ServerSettings settings;
  settings.keys.emplace(options->api_key, options->api_secret);
  settings.max_rooms = options->max_rooms;
  settings.room.max_participants = options->max_participants;
  settings.room.ice.addresses = options->ice_addresses;
  settings.room.resume_grace = std::chrono::milliseconds(options->resume_grace_ms);
  if (!options->webhook_url.empty()) {
    auto target = ostrel::media::api::parse_webhook_url(options->webhook_url);
    if (!target) {
      std::cerr << "ostrel-media: --webhook-url: " << target.error() << "\n";
      return 2;
    }
    settings.webhook = std::move(*target);
  }

  ostrel::media::room::RoomManager rooms(io, settings);
  std::optional<ostrel::media::signal::HttpServer> server;
  try {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address(options->bind),
                                                  options->port);
    server.emplace(io, endpoint, ostrel::media::signal::Limits{}, rooms.http_handlers());
  } catch (const std::exception& e) {
    std::cerr << "ostrel-media: cannot listen on " << options->bind << ":" << options->port << ": "
              << e.what() << "\n";
    return 1;
  }
  std::cout << "ostrel-media: listening on ws://" << options->bind << ":" << server->port()
            << std::endl;

  // A stop sends everybody away on the io thread, lets the participants' and
  // rooms' teardown run there (webrtcbins leave their pipelines before the
  // pipelines stop), then ends the loop.
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    server->stop();
    rooms.shutdown();
    boost::asio::post(io, [&] { io.stop(); });
  });
  io.run();
  rooms.rooms().clear();
  return 0;
}
