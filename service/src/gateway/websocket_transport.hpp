// One WebSocket connection of a gateway session. Beast answers the upgrade;
// after it the connection reads and writes frames itself, so that frames
// encoded once for many recipients are written as they are. What is sent
// during one turn of the event loop, and what is queued while a write waits
// for the peer, goes out as a single gathered write.
// An idle connection holds no read buffer: it waits for readability first.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "gateway/frame_queue.hpp"
#include "gateway/pending_flushes.hpp"
#include "gateway/websocket_frame.hpp"
#include "http/http_types.hpp"

namespace ostrel::gateway {

class WebSocketTransport : public std::enable_shared_from_this<WebSocketTransport> {
 public:
  struct Handlers {
    std::function<void(std::string_view text)> on_text;
    std::function<void(std::string_view bytes)> on_binary;
    // The connection ended (error, peer close, oversized or malformed frame);
    // not called after close() or abort() was asked for.
    std::function<void(std::string_view reason)> on_closed;
  };

  // What is sent during one turn of the event loop is written when `flushes`
  // works through its list at the turn's end.
  WebSocketTransport(http::beast::tcp_stream&& stream, std::size_t max_message,
                     std::shared_ptr<PendingFlushes> flushes);

  // Completes the handshake; on_accepted(false) when it failed.
  void accept(http::Request&& request, std::function<void(bool accepted)> on_accepted);
  void set_handlers(Handlers handlers);
  void start_reading();
  // Queues a message of this connection alone.
  void send(std::string_view payload, bool binary = false);
  // Queues a packet encoded once and shared with other connections.
  void send(std::shared_ptr<const EncodedPacket> packet);
  // Sends what is queued, then a close frame; handlers are dropped at once.
  // A peer that does not take it within a grace period is cut off.
  void close();
  // Cuts the connection at once, dropping what is queued (a consumer too slow
  // to keep up); handlers are dropped.
  void abort();

  std::size_t queued_bytes() const { return queue_.bytes(); }
  bool over_limit() const { return queue_.over_limit(); }
  void set_queue_limit(std::size_t bytes) { queue_.set_limit(bytes); }

 private:
  friend class PendingFlushes;
  // The end of the turn in which something was queued.
  void flush_deferred();
  void on_readable(const boost::system::error_code& ec);
  // Handles one frame; false when the connection ended on it.
  bool handle_frame(WsFrame frame);
  // False when the message was refused and the connection is failing.
  bool deliver(std::string_view message, bool binary);
  void queue_frame(WsOpcode opcode, std::string_view payload);
  // Writes what is queued once the current turn of the event loop is over.
  void schedule_flush();
  // Writes what is queued now: at once as far as the socket takes it, the
  // rest when the peer has read enough.
  void flush();
  void write_rest();
  void on_write_failed(const boost::system::error_code& ec);
  // Everything is written after close(): the peer gets a moment to answer.
  void finish_close();
  void drain_until_closed(std::shared_ptr<std::string> scratch);
  void fail(std::string_view reason);
  void shut();

  http::beast::tcp_stream stream_;
  const std::size_t max_message_;
  http::beast::flat_buffer in_;
  // A message arriving in fragments, while it is incomplete.
  std::string fragments_;
  bool in_fragments_ = false;
  bool fragments_binary_ = false;
  Handlers handlers_;
  FrameQueue queue_;
  std::shared_ptr<PendingFlushes> flushes_;
  std::unique_ptr<boost::asio::steady_timer> close_timer_;
  bool flush_scheduled_ = false;
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace ostrel::gateway
