// Settings of one service run: flags override environment variables, which
// override the development defaults of the build profile.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace ostrel {

struct Config {
  std::filesystem::path data_dir = "var";
  bool dev = false;
  std::optional<std::string> seed;               // "demo"
  std::optional<std::filesystem::path> web_dir;  // built interface to serve on the web port
  // The desktop packages served under /downloads/ on the web port.
  std::filesystem::path downloads_dir = "dist";
  // Desktop releases, one folder per version.
  std::filesystem::path releases_dir = "var/releases";
  std::string host = "127.0.0.1";
  int api_port = 0;
  int store_port = 0;
  int web_port = 0;
  std::vector<std::string> allow_origins;  // in addition to the host and web origins
  // Where the object store's addresses point when a proxy stands in front of it;
  // by default the configured asset origin with the bound store port.
  std::optional<std::string> store_origin;
  int access_ttl_seconds = 900;
  // How long a call rings before it counts as missed.
  int call_ring_seconds = 45;
  std::string demo_password = "ostrel-demo";
  // argon2id cost; moderate by default, lowered by tests through the environment.
  unsigned long long pwhash_ops = 2;
  std::size_t pwhash_mem_kib = 19 * 1024;
  std::size_t body_limit = 1024 * 1024;
  // Serve only the protocols' reference test behaviour, on its own port.
  bool conformance = false;
  int conformance_port = 3000;
  // The media server: the address clients connect to (its RoomService answers
  // on the same port over HTTP), and the API key and secret that sign access
  // tokens and server calls. Empty key or secret: voice rooms are unavailable.
  std::string media_url;
  std::string media_api_key;
  std::string media_api_secret;
  // Open HTTP connections per listener.
  int max_connections = 1024;

  // The web origin (the configured one, with its port replaced by --web-port).
  std::string web_origin() const;
  // Every origin whose pages may call the API with credentials.
  std::vector<std::string> allowed_origins() const;
};

// A development origin ("http://localhost:4080") with its port replaced by
// the bound one; an origin without a port (a release's "https://ostrel.app")
// names the site as deployed and stays as it is.
std::string origin_with_port(std::string_view configured, int port);

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the command line and the environment. "--help" is reported as an error
// whose message is the usage text.
Result<Config> parse_config(const std::vector<std::string>& args, const EnvLookup& env);
std::string usage();

}  // namespace ostrel
