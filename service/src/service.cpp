/*
 * Builds and runs the service on one Boost.Asio io_context. create() prepares the data directory,
 * the master key and the database, and binds the web listener when one is configured. It then
 * wires together the App, the routes, the optional demo seed, the database writer, the realtime
 * gateway, the object store and the API server, and hands back a Service that is not yet started.
 * start() opens the API and store listeners, logs the bound ports and begins a sweep that re-arms
 * itself every second on a steady timer. stop() runs once: it cancels the sweep, shuts each server
 * down, and ends the loop when the API server finishes or when a five-second grace timer fires,
 * whichever comes first.
 */
#include "service.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>

#include "api/schema.hpp"
#include "calls/calls.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "routes.hpp"
#include "seed.hpp"

namespace ostrel::api {

namespace {
// The longest stop() waits for the API server to finish before io_.stop() is forced.
constexpr auto kShutdownGrace = std::chrono::seconds(5);
}

Service::Service(boost::asio::io_context& io, Config config)
    : io_(io), config_(std::move(config)) {}

Service::~Service() = default;

Result<std::unique_ptr<Service>> Service::create(boost::asio::io_context& io, Config config) {
  if (!crypto::initialise()) return Error{"libsodium could not be initialised"};
  std::error_code ec;
  std::filesystem::create_directories(config.data_dir, ec);
  if (ec) return Error{"cannot create the data directory " + config.data_dir.string()};
  std::filesystem::permissions(config.data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);

  // Both the key file and the database live in the data directory created just above, so that
  // directory must exist before either is opened.
  auto master = crypto::load_or_create_master_key(config.data_dir / "service.key");
  if (!master) return Error{master.error()};
  auto database = Database::open(config.data_dir / "ostrel.db", migrations());
  if (!database) return Error{database.error()};

  // The web listener is bound before anything reads the web origin: with port
  // 0 its port, and so the origin of links and of the CORS allow-list, is
  // known only once it is bound.
  std::unique_ptr<web::WebServer> web_server;
  if (config.web_dir) {
    auto web = web::WebServer::create(io, *config.web_dir, config.downloads_dir, config.host,
                                      static_cast<std::uint16_t>(config.web_port));
    if (!web) return Error{web.error()};
    auto web_port = (*web)->listen();
    if (!web_port) return Error{web_port.error()};
    // The bound port replaces the configured one. This config is copied into the Service below, so
    // a configured 0 becomes the real port wherever the config is read afterwards, including
    // allowed_origins().
    config.web_port = *web_port;
    web_server = std::move(*web);
  }

  std::unique_ptr<Service> service(new Service(io, config));  // private constructor
  service->web_server_ = std::move(web_server);
  service->database_ = std::move(*database);
  service->app_ = std::make_unique<App>(config, *service->database_, Keys::derive(*master));
  add_routes(*service->app_);
  service->app_->attach_event_loop(io);

  if (config.seed) {
    auto seeded = seed_demo(*service->app_);
    if (!seeded) return Error{seeded.error()};
  }
  // After the seed: the demo data is written before anything is served.
  auto writer = DatabaseWriter::open(config.data_dir / "ostrel.db", io);
  if (!writer) return Error{writer.error()};
  service->app_->attach_writer(std::move(*writer));

  http::ServerOptions options;
  options.host = config.host;
  options.port = static_cast<std::uint16_t>(config.api_port);
  options.body_limit = config.body_limit;
  options.max_connections = static_cast<std::size_t>(config.max_connections);
  options.allowed_origins = config.allowed_origins();
  // delegate_ is built before gateway_ because the gateway is constructed with it. attach_realtime
  // then gives App a way to emit events through the gateway.
  service->delegate_ = std::make_unique<GatewayDelegate>(*service->app_);
  service->gateway_ = std::make_unique<gateway::Gateway>(
      io, *service->delegate_, gateway::GatewayOptions::from_environment());
  service->app_->attach_realtime(*service->gateway_);
  service->store_ = std::make_unique<ObjectStore>(io, *service->app_, service->config_);
  // A raw App pointer is captured. Members are destroyed in reverse declaration order, so
  // api_server_ and its handler go before app_ does.
  App* app = service->app_.get();
  service->api_server_ = std::make_unique<http::Server>(
      io, options,
      [app](http::Request&& request, const http::RequestContext& context, http::Respond respond) {
        app->handle(std::move(request), context, std::move(respond));
      });
  // Requests under /socket.io/ go to the gateway and requests under the release prefix go to the
  // release endpoint. Everything else reaches App::handle.
  service->api_server_->mount("/socket.io/", *service->gateway_);
  service->releases_ = std::make_unique<releases::ReleaseEndpoint>(config.releases_dir);
  service->api_server_->mount(std::string(releases::ReleaseEndpoint::kPrefix), *service->releases_);
  return service;
}

Status Service::start() {
  auto port = api_server_->listen();
  if (!port) return Error{port.error()};
  auto store_port = store_->listen();
  if (!store_port) return Error{store_port.error()};
  nlohmann::json listening{{"host", config_.host},
                           {"api", *port},
                           {"allowedOrigins", config_.allowed_origins()},
                           {"store", *store_port},
                           {"dev", config_.dev}};
  if (web_server_) listening["web"] = config_.web_port;
  log::info("listening", std::move(listening));
  // The timer must exist before sweep_expired() runs, because that method dereferences it to
  // re-arm.
  sweep_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
  sweep_expired();  // calls that ran out while the service was down
  return Done{};
}

void Service::sweep_expired() {
  if (stopping_) return;
  try {
    // An exception from expire_calls is logged and swallowed, so one failed sweep does not end the
    // once-a-second cycle.
    expire_calls(*app_);
  } catch (const std::exception& e) {
    log::warn("sweep failed", {{"error", e.what()}});
  }
  sweep_timer_->expires_after(std::chrono::seconds(1));
  // stop() cancels the timer, which delivers an error code to this handler, so the chain ends
  // there. The stopping_ check also ends it on the next pass.
  sweep_timer_->async_wait([this](boost::system::error_code ec) {
    if (!ec) sweep_expired();
  });
}

void Service::stop() {
  // Repeated calls return at once, so the shutdown sequence runs a single time.
  if (stopping_) return;
  stopping_ = true;
  log::info("stopping");
  // The deadline timer is held by a shared_ptr that the API server's completion handler captures.
  // This keeps the timer alive until that handler runs and cancels it. The cancellation reaches
  // the deadline handler as an error code, so it returns without stopping the loop.
  auto deadline = std::make_shared<boost::asio::steady_timer>(io_, kShutdownGrace);
  deadline->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    log::warn("stopped", {{"reason", "grace period over"}});
    io_.stop();
  });
  if (sweep_timer_) sweep_timer_->cancel();
  gateway_->shutdown();
  // The web and store shutdowns get empty callbacks. Only the API server's completion or the
  // deadline calls io_.stop().
  if (web_server_) web_server_->shutdown([] {});
  store_->shutdown([] {});
  api_server_->shutdown([this, deadline] {
    deadline->cancel();
    log::info("stopped");
    io_.stop();
  });
}

}  // namespace ostrel::api
