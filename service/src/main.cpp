// ostrel-service: the local stand-in of the Ostrel service.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "gateway/conformance.hpp"
#include "service.hpp"

namespace {

// --conformance: the protocols' reference test servers, until a signal.
int run_conformance(boost::asio::io_context& io, const ostrel::Config& config) {
  // Starts the protocols' reference servers on the configured host and conformance port; a start
  // failure is logged and the process exits with status 1.
  auto server = ostrel::gateway::ConformanceServer::start(
      io, config.host, static_cast<std::uint16_t>(config.conformance_port));
  if (!server) {
    ostrel::log::error("start failed", {{"error", server.error()}});
    return 1;
  }
  ostrel::log::info("listening", {{"host", config.host}, {"conformance", (*server)->port()}});
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // On SIGINT or SIGTERM the conformance server is asked to stop, and only once it has stopped is
  // the io_context stopped, so io.run() returns and the process exits 0; a non-zero error code
  // (the wait cancelled) does nothing.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) (*server)->stop([&io] { io.stop(); });
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // The environment is read through this callback; an unset variable is nullopt rather than an
  // empty string.
  auto config = ostrel::parse_config(args, [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
  if (!config) {
    // A failed parse carries its text in error(); when the first argument asks for help, that text
    // goes to stdout with status 0, otherwise to stderr with status 2.
    bool help = !args.empty() && (args[0] == "--help" || args[0] == "-h");
    std::fputs(config.error().c_str(), help ? stdout : stderr);
    std::fputs("\n", help ? stdout : stderr);
    return help ? 0 : 2;
  }

  // Concurrency hint 1: everything runs on the one thread that calls io.run().
  boost::asio::io_context io(1);
  if (config->conformance) return run_conformance(io, *config);
  auto service = ostrel::api::Service::create(io, *config);
  if (!service) {
    ostrel::log::error("start failed", {{"error", service.error()}});
    return 1;
  }
  if (auto started = (*service)->start(); !started) {
    ostrel::log::error("start failed", {{"error", started.error()}});
    return 1;
  }
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The signal only starts stop(); io.run() keeps going until the io_context runs out of work.
  signals.async_wait([&](boost::system::error_code ec, int) {
    if (!ec) (*service)->stop();
  });
  io.run();
  return 0;
}
