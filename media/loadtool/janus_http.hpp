// Janus's HTTP API as the load tool uses it: JSON requests on one session,
// and a long poll that delivers the session's events to the handle they are
// for. One short-lived TCP connection per request, on the tool's io thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::media::load {

class JanusSession : public std::enable_shared_from_this<JanusSession> {
 public:
  using Reply = std::function<void(const nlohmann::json& reply)>;

  JanusSession(boost::asio::io_context& io, std::string host, unsigned short port,
               std::function<void(std::string)> on_error);

  // Creates the session and starts the long poll.
  void open(std::function<void()> ready);
  void attach(const std::string& plugin, std::function<void(std::uint64_t handle)> attached);
  // Sends {"janus": kind, ...body} to a handle; the reply is the immediate answer.
  void send(std::uint64_t handle, nlohmann::json message, Reply reply = {});
  // Asynchronous events (plugin events, trickle) for a handle.
  void on_event(std::uint64_t handle, Reply handler) { handlers_[handle] = std::move(handler); }
  void close();

 private:
  void request(const std::string& method, const std::string& target, const std::string& body,
               Reply reply);
  void poll();

  boost::asio::io_context& io_;
  std::string host_;
  unsigned short port_;
  std::function<void(std::string)> on_error_;
  std::uint64_t session_ = 0;
  std::uint64_t next_transaction_ = 1;
  std::map<std::uint64_t, Reply> handlers_;
  bool closed_ = false;
};

}  // namespace ostrel::media::load
