// The Engine.IO 4 server under one path: checks handshakes, opens sessions
// on long-polling or directly on a WebSocket, routes polls, posts and
// upgrades to their session, and tells its owner of every session's
// messages and end. Everything runs on the io_context's single thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "gateway/engine_session.hpp"
#include "http/http_types.hpp"

namespace ostrel::gateway {

class EngineServer final : public http::Endpoint,
                           private EngineListener,
                           public std::enable_shared_from_this<EngineServer> {
 public:
  class Owner {
   public:
    virtual ~Owner() = default;
    // Whether a new session may open now; a refused handshake is answered
    // 503 and the client tries again later.
    virtual bool may_open(const http::RequestContext&) { return true; }
    // `context` is the request that opened the session.
    virtual void on_open(EngineSession& session, const http::RequestContext& context) = 0;
    virtual void on_message(EngineSession& session, std::string_view data, bool binary) = 0;
    virtual void on_close(EngineSession& session, std::string_view reason) = 0;
  };

  static std::shared_ptr<EngineServer> create(boost::asio::io_context& io, Owner& owner,
                                              EngineOptions options);
  EngineServer(boost::asio::io_context& io, Owner& owner, EngineOptions options);

  // http::Endpoint.
  void handle(http::Request&& request, const http::RequestContext& context,
              http::Respond respond) override;
  void upgrade(http::beast::tcp_stream&& stream, http::Request&& request,
               const http::RequestContext& context) override;

  // An open session, or nullptr.
  EngineSession* find(const std::string& sid) const;
  // Closes every session and refuses later requests.
  void shutdown();
  std::size_t session_count() const;
  const EngineOptions& options() const { return options_; }

 private:
  void on_engine_message(EngineSession& session, std::string_view data, bool binary) override;
  void on_engine_close(EngineSession& session, std::string_view reason) override;
  EngineSession& open_session();

  boost::asio::io_context& io_;
  Owner& owner_;
  const EngineOptions options_;
  // Shared by every WebSocket of this server.
  std::shared_ptr<PendingFlushes> flushes_;
  bool stopped_ = false;
  std::unordered_map<std::string, std::shared_ptr<EngineSession>> sessions_;
};

}  // namespace ostrel::gateway
