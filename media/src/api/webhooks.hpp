// Webhooks as the real server sends them: each room event is POSTed to the
// configured URL as the WebhookEvent's protobuf JSON, Content-Type
// application/webhook+json, with an Authorization JWT signed by an API key
// whose `sha256` claim is the base64 SHA-256 of the body. Events go out one
// at a time in order; a bounded queue drops the oldest when the receiver is
// slower than the rooms (the next event counts them in num_dropped).
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "common/result.hpp"
#include "livekit.pb.h"

namespace ostrel::media::api {

struct WebhookTarget {
  std::string host;
  std::string port;
  std::string path;
};
// http://host[:port][/path]; the receiver is reached over plain HTTP.
Result<WebhookTarget> parse_webhook_url(std::string_view url);

// The Authorization token for a body: HS256, issuer = the key, `sha256` claim.
std::string webhook_token(std::string_view body, const std::string& api_key,
                          const std::string& api_secret, std::int64_t now_seconds);

class WebhookSender {
 public:
  WebhookSender(boost::asio::io_context& io, WebhookTarget target, std::string api_key,
                std::string api_secret, std::size_t max_queued = 1000);
  ~WebhookSender();
  WebhookSender(const WebhookSender&) = delete;
  WebhookSender& operator=(const WebhookSender&) = delete;

  // Stamps the event with an id and the time, then queues it.
  void send(livekit::WebhookEvent event);

 private:
  struct Delivery;
  void next();

  boost::asio::io_context& io_;
  WebhookTarget target_;
  std::string api_key_;
  std::string api_secret_;
  std::size_t max_queued_;
  std::deque<livekit::WebhookEvent> queue_;
  std::int32_t dropped_ = 0;
  bool busy_ = false;
  // Deliveries in flight hold this, so they do nothing once the sender is gone.
  std::shared_ptr<bool> alive_;
};

}  // namespace ostrel::media::api
