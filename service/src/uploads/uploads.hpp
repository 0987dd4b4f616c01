// Uploads and assets: upload intents with signed policies, the object store
// that receives the files, the security scan, and signed short-lived
// addresses from which allowed users fetch them.
#pragma once

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "api/app.hpp"
#include "common/result.hpp"
#include "http/server.hpp"

namespace ostrel::api {

// A checked (READY) image that the user uploaded.
bool asset_usable_as_picture(App& app, const std::string& user_id, const std::string& asset_id);
// A checked (READY) asset of any type that the user uploaded.
bool asset_ready_and_owned(App& app, const std::string& user_id, const std::string& asset_id);

// The object store: its own listener (the store port) for multipart posts and
// signed file addresses, plus the /v1/uploads and /v1/assets routes on the API.
class ObjectStore {
 public:
  ObjectStore(boost::asio::io_context& io, App& app, const Config& config);
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  Result<std::uint16_t> listen();
  void shutdown(std::function<void()> done);
  // Origin of the store as browsers reach it (the configured asset origin
  // with the bound port).
  std::string origin() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  bool origin_given_ = false;  // --store-origin: keep it whatever port is bound
  std::unique_ptr<http::Server> server_;
};

}  // namespace ostrel::api
