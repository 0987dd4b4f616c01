// Assembles one running service: data directory, keys, database, API, HTTP
// server, realtime gateway; and stops it gracefully.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "api/app.hpp"
#include "common/result.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "gateway/gateway.hpp"
#include "gateway_delegate.hpp"
#include "http/server.hpp"
#include "releases/releases.hpp"
#include "uploads/uploads.hpp"
#include "web/web_server.hpp"

namespace ostrel::api {

class Service {
 public:
  static Result<std::unique_ptr<Service>> create(boost::asio::io_context& io, Config config);
  ~Service();

  // Starts listening on the API and store ports (create() binds the web port)
  // and prints the "listening" log line.
  Status start();
  // Stops accepting, lets answers in flight finish, then stops the loop.
  void stop();

  App& app() { return *app_; }
  std::uint16_t api_port() const { return api_server_->port(); }

 private:
  Service(boost::asio::io_context& io, Config config);
  // Once a second: whatever runs out by the service's clock (ringing calls).
  void sweep_expired();

  boost::asio::io_context& io_;
  Config config_;
  std::unique_ptr<Database> database_;
  std::unique_ptr<App> app_;
  std::unique_ptr<GatewayDelegate> delegate_;
  std::unique_ptr<gateway::Gateway> gateway_;
  std::unique_ptr<http::Server> api_server_;
  std::unique_ptr<ObjectStore> store_;          // uploads and files, on the store port
  std::unique_ptr<web::WebServer> web_server_;  // with --web only
  std::unique_ptr<releases::ReleaseEndpoint> releases_;
  std::unique_ptr<boost::asio::steady_timer> sweep_timer_;
  bool stopping_ = false;
};

}  // namespace ostrel::api
