/*
 * Builds one run's settings in three layers. The build profile's development ports come first,
 * then environment variables, then command-line flags, and each later layer overrides the earlier
 * ones for single values. Origin lists are appended, not replaced. Every number goes through
 * parse_number and set_number, which reject trailing text and out-of-range values with a message
 * naming the variable or flag. parse_config returns at the first bad value or unknown option, and
 * also returns --help as an Error that carries the usage text. origin_with_port and the two Config
 * methods turn the build's origin constants, the web port and the extra origins into the list of
 * origins that may call the API.
 */
#include "core/config.hpp"

#include <charconv>
#include <ostrel_build_config.hpp>

namespace ostrel {

namespace {

// from_chars skips no whitespace and takes no leading '+', and the end check rejects trailing
// text: "12x" stops before 'x' and fails, and an empty text fails with an error code.
std::optional<long long> parse_number(const std::string& text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The range check runs in long long before the cast, so only values between min and max reach the
// target; each caller's bounds fit the target's type, for example 65535 for an int port.
Status set_number(const std::string& name, const std::string& text, long long min, long long max,
                  auto& target) {
  auto value = parse_number(text);
  if (!value || *value < min || *value > max) {
    return Error{name + " expects a whole number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", got \"" + text + "\""};
  }
  // decltype of an auto& parameter is a reference type, so the reference is stripped to get the
  // type to cast to.
  target = static_cast<std::remove_reference_t<decltype(target)>>(*value);
  return Done{};
}

// Because the loop runs while start <= size, it also visits the piece after the last comma, and a
// text without commas counts as one piece. Empty pieces are dropped: "a,,b," yields "a" and "b".
void split_origins(const std::string& list, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    auto item = list.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
}

}  // namespace

std::string origin_with_port(std::string_view configured, int port) {
  std::string origin(configured);
  auto scheme_end = origin.find("://");
  auto host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  auto colon = origin.rfind(':');
  // A colon inside "[...]" belongs to an IPv6 address, not to a port.
  if (colon == std::string::npos || colon < host_start ||
      origin.find(']', colon) != std::string::npos) {
    return origin;
  }
  return origin.substr(0, colon) + ":" + std::to_string(port);
}

std::string Config::web_origin() const { return origin_with_port(build::kWebOrigin, web_port); }

std::vector<std::string> Config::allowed_origins() const {
  // The host origin comes first, then the web origin, then the extra ones in the order given.
  // Duplicates are kept.
  std::vector<std::string> origins{std::string(build::kHostOrigin), web_origin()};
  origins.insert(origins.end(), allow_origins.begin(), allow_origins.end());
  return origins;
}

std::string usage() {
  return "usage: ostrel-service [options]\n"
         "  --data DIR             data directory (database, keys); default var\n"
         "  --dev                  development conveniences: mailbox at /dev/mail, clock control\n"
         "  --seed demo            fill an empty database with demo accounts\n"
         "  --web DIR              built interface to serve on the web port\n"
         "  --releases DIR         desktop releases, one folder per version; default var/releases\n"
         "  --host ADDRESS         listening address; default 127.0.0.1\n"
         "  --api-port N           API and gateway port (0 = any free port)\n"
         "  --store-port N         object store port (0 = any free port)\n"
         "  --web-port N           web origin port (0 = any free port)\n"
         "  --allow-origin ORIGIN  another origin allowed to call the API (repeatable)\n"
         "  --store-origin ORIGIN  origin of the object store's addresses (behind a proxy)\n"
         "  --access-ttl SECONDS   lifetime of access tokens; default 900\n"
         "  --call-ring-seconds S  how long a call rings before it is missed; default 45\n"
         "  --max-connections N    open connections per listener; default 1024\n"
         "  --demo-password TEXT   password of the demo accounts\n"
         "  --conformance          serve only the Engine.IO / Socket.IO reference test\n"
         "                         behaviour (protocol test suites); port 3000\n"
         "  --conformance-port N   port of --conformance (0 = any free port)\n"
         "Environment: OSTREL_DATA, OSTREL_DEV=1, OSTREL_HOST, OSTREL_API_PORT,\n"
         "OSTREL_STORE_PORT, OSTREL_WEB_PORT, OSTREL_ALLOW_ORIGINS (comma-separated),\n"
         "OSTREL_ACCESS_TTL, OSTREL_DEMO_PASSWORD, OSTREL_PWHASH_OPS, OSTREL_PWHASH_MEM_KIB.\n";
}

Result<Config> parse_config(const std::vector<std::string>& args, const EnvLookup& env) {
  Config config;
  // These replace the struct's zero ports, so they hold only when neither an environment variable
  // nor a flag sets a port.
  config.api_port = build::kDevPortApi;
  config.store_port = build::kDevPortStore;
  config.web_port = build::kDevPortWeb;

  if (auto v = env("OSTREL_DATA")) config.data_dir = *v;
  // If OSTREL_DEV is present with any value other than "1" or "true", dev is set to false, not
  // left unchanged.
  if (auto v = env("OSTREL_DEV")) config.dev = *v == "1" || *v == "true";
  if (auto v = env("OSTREL_HOST")) config.host = *v;
  // Origins from the environment are added before any --allow-origin flag appends its own.
  if (auto v = env("OSTREL_ALLOW_ORIGINS")) split_origins(*v, config.allow_origins);
  if (auto v = env("OSTREL_DEMO_PASSWORD")) config.demo_password = *v;
  // Each entry passes its variable name to set_number, so an error message names the variable that
  // held the bad value.
  const std::pair<const char*, std::function<Status(const std::string&, const std::string&)>>
      env_numbers[] = {
          {"OSTREL_API_PORT",
           [&](auto& n, auto& t) { return set_number(n, t, 0, 65535, config.api_port); }},
          {"OSTREL_STORE_PORT",
           [&](auto& n, auto& t) { return set_number(n, t, 0, 65535, config.store_port); }},
          {"OSTREL_WEB_PORT",
           [&](auto& n, auto& t) { return set_number(n, t, 0, 65535, config.web_port); }},
          {"OSTREL_ACCESS_TTL",
           [&](auto& n, auto& t) { return set_number(n, t, 5, 86400, config.access_ttl_seconds); }},
          {"OSTREL_PWHASH_OPS",
           [&](auto& n, auto& t) { return set_number(n, t, 1, 10, config.pwhash_ops); }},
          {"OSTREL_PWHASH_MEM_KIB",
           [&](auto& n, auto& t) {
             return set_number(n, t, 8, 1024 * 1024, config.pwhash_mem_kib);
           }},
      };
  for (auto& [name, apply] : env_numbers) {
    if (auto v = env(name)) {
      if (auto status = apply(name, *v); !status) return Error{status.error()};
    }
  }

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Advancing i consumes the value, so the loop never reads it as an option. A flag in the last
    // position gets nullopt.
    auto take = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // A missing value is reported with the flag's name; otherwise the value goes to set_number,
    // whose range message also names the flag.
    auto number = [&](long long min, long long max, auto& target) -> Status {
      auto value = take();
      if (!value) return Error{arg + " needs a value"};
      return set_number(arg, *value, min, max, target);
    };
    Status status = Done{};
    if (arg == "--help" || arg == "-h") {
      return Error{usage()};
    } else if (arg == "--dev") {
      config.dev = true;
    } else if (arg == "--conformance") {
      config.conformance = true;
    } else if (arg == "--conformance-port") {
      status = number(0, 65535, config.conformance_port);
    } else if (arg == "--api-port") {
      status = number(0, 65535, config.api_port);
    } else if (arg == "--store-port") {
      status = number(0, 65535, config.store_port);
    } else if (arg == "--web-port") {
      status = number(0, 65535, config.web_port);
    } else if (arg == "--access-ttl") {
      status = number(5, 86400, config.access_ttl_seconds);
    } else if (arg == "--call-ring-seconds") {
      status = number(5, 3600, config.call_ring_seconds);
    } else if (arg == "--max-connections") {
      status = number(1, 1'000'000, config.max_connections);
    } else if (arg == "--data" || arg == "--seed" || arg == "--web" || arg == "--host" ||
               arg == "--allow-origin" || arg == "--demo-password" || arg == "--store-origin" ||
               arg == "--releases") {
      // Text options refuse an empty value, for example "--data ''". A number flag with an empty
      // value fails in parse_number instead.
      auto value = take();
      if (!value || value->empty()) return Error{arg + " needs a value"};
      if (arg == "--data") config.data_dir = *value;
      if (arg == "--web") config.web_dir = *value;
      if (arg == "--releases") config.releases_dir = *value;
      if (arg == "--host") config.host = *value;
      if (arg == "--allow-origin") config.allow_origins.push_back(*value);
      if (arg == "--store-origin") config.store_origin = *value;
      if (arg == "--demo-password") config.demo_password = *value;
      if (arg == "--seed") {
        if (*value != "demo") return Error{"--seed knows only \"demo\""};
        config.seed = *value;
      }
    } else {
      return Error{"unknown option " + arg + "\n" + usage()};
    }
    if (!status) return Error{status.error()};
  }
  // Runs after every layer, so the default, the environment value and the flag value all have to
  // pass. size() counts bytes, not characters, and the check applies whether or not --seed was
  // given.
  if (config.demo_password.size() < 8) return Error{"the demo password needs 8 characters or more"};
  return config;
}

}  // namespace ostrel
