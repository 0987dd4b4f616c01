// The service's conformance mode (--conformance): the Engine.IO and Socket.IO
// protocols' reference test servers on one port, so that the protocols'
// public test suites can run against this gateway. Engine.IO under
// "/engine.io/" echoes every message; Socket.IO under "/socket.io/" has the
// reference settings and namespaces "/" and "/custom", while "/realtime"
// keeps its authentication (no token is valid here).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace ostrel::gateway {

class ConformanceServer {
 public:
  // Binds and starts serving; yields the server, whose port() is the bound one.
  static Result<std::unique_ptr<ConformanceServer>> start(boost::asio::io_context& io,
                                                          const std::string& host,
                                                          std::uint16_t port);
  ~ConformanceServer();
  std::uint16_t port() const;
  // Closes every session and stops accepting; `done` runs once all is closed.
  void stop(std::function<void()> done);

 private:
  class Impl;
  explicit ConformanceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::gateway
