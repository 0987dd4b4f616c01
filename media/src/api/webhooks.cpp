/*
 * Sends each room event as a JSON POST to one configured HTTP receiver, one delivery at a time and
 * in order. `send` stamps the event and appends it to a bounded deque, dropping the oldest event
 * and counting the drop when the deque is full. `next` pops the front event, carries the drop
 * count into it, signs the body and hands the request to a `Delivery`. A `Delivery` chains
 * resolve, connect, write and read on the io_context and calls `done` once at the end, which
 * starts `next` again. `busy_` stops `send` from starting a second chain while one is in flight,
 * and the shared `alive_` flag stops a finished delivery from touching a sender that is already
 * destroyed.
 */
#include "api/webhooks.hpp"

#include <google/protobuf/util/json_util.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <iostream>

#include "auth/token.hpp"
#include "common/encoding.hpp"
#include "room/room.hpp"

namespace ostrel::media::api {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::asio::ip::tcp;

namespace {

// Set once in start, before resolving, so the stream's connect, write and read all count against
// one deadline rather than five seconds each.
constexpr auto kDeliveryTimeout = std::chrono::seconds(5);
// Together with the ten seconds of not_before, this gives a window of 310 seconds: at now = 1000
// the token carries nbf 990 and exp 1300.
constexpr std::int64_t kTokenLifetimeSeconds = 5 * 60;

// Wall-clock seconds, used both for the event's created_at and for the token's time claims.
std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<WebhookTarget> parse_webhook_url(std::string_view url) {
  if (!url.starts_with("http://")) return Error{"webhooks are sent over plain http:// only"};
  url.remove_prefix(7);
  const auto slash = url.find('/');
  const std::string_view authority = url.substr(0, slash);
  WebhookTarget target;
  target.path = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  // The search covers only the authority, so a colon inside the path is never read as the port
  // separator.
  const auto colon = authority.rfind(':');
  target.host = std::string(authority.substr(0, colon));
  target.port = colon == std::string_view::npos ? "80" : std::string(authority.substr(colon + 1));
  if (target.host.empty() || target.port.empty()) return Error{"the webhook URL names no host"};
  return target;
}

std::string webhook_token(std::string_view body, const std::string& api_key,
                          const std::string& api_secret, std::int64_t now) {
  auth::Claims claims;
  claims.api_key = api_key;
  claims.sha256 = encoding::base64_sha256(body);
  // Ten seconds back, so a receiver whose clock runs up to ten seconds behind does not find the
  // token not yet valid.
  claims.not_before = now - 10;
  claims.expires_at = now + kTokenLifetimeSeconds;
  return auth::sign(claims, api_secret);
}

// One POST: resolve, connect, write, read, each bounded by the timeout.
struct WebhookSender::Delivery : std::enable_shared_from_this<Delivery> {
  // Every path through the chain below ends in exactly one call to done: fail on any error, or the
  // end of read on success.
  Delivery(boost::asio::io_context& io, std::function<void()> done)
      : resolver(io), stream(io), done(std::move(done)) {}

  // Each handler captures a shared_ptr to the Delivery, which keeps it alive after next() drops
  // its local pointer, until the last handler returns.
  void start(const WebhookTarget& target) {
    stream.expires_after(kDeliveryTimeout);
    resolver.async_resolve(
        target.host, target.port,
        [self = shared_from_this()](beast::error_code ec, tcp::resolver::results_type found) {
          if (ec) return self->fail("resolve", ec);
          self->stream.async_connect(found, [self](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return self->fail("connect", ec);
            http::async_write(self->stream, self->request,
                              [self](beast::error_code ec, std::size_t) {
                                if (ec) return self->fail("write", ec);
                                self->read();
                              });
          });
        });
  }

  // A status of 300 or more is only logged. The event is not sent again, and the queue moves on
  // either way.
  void read() {
    http::async_read(stream, buffer, response,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->fail("read", ec);
                       if (self->response.result_int() >= 300) {
                         std::cerr << "ostrel-media: webhook refused with "
                                   << self->response.result_int() << "\n";
                       }
                       // Shutdown errors are discarded because the delivery is finished whatever
                       // the outcome.
                       beast::error_code ignored;
                       self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                       self->done();
                     });
  }

  // The failed event is dropped, not queued again, and done moves the sender on to the next event.
  void fail(const char* step, const beast::error_code& ec) {
    std::cerr << "ostrel-media: webhook " << step << " failed: " << ec.message() << "\n";
    done();
  }

  tcp::resolver resolver;
  beast::tcp_stream stream;
  http::request<http::string_body> request;
  http::response<http::string_body> response;
  beast::flat_buffer buffer;
  std::function<void()> done;
};

WebhookSender::WebhookSender(boost::asio::io_context& io, WebhookTarget target, std::string api_key,
                             std::string api_secret, std::size_t max_queued)
    : io_(io),
      target_(std::move(target)),
      api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      max_queued_(max_queued),
      alive_(std::make_shared<bool>(true)) {}

// Deliveries still in flight keep running, but their done callbacks see false and do not call next
// on the destroyed sender.
WebhookSender::~WebhookSender() { *alive_ = false; }

// queue_ never holds the event being delivered, because next pops it first. Example: with
// max_queued 1000 and 1000 waiting, the oldest is discarded and dropped_ becomes 1.
void WebhookSender::send(livekit::WebhookEvent event) {
  event.set_id(room::make_sid("EV_"));
  event.set_created_at(now_seconds());
  if (queue_.size() >= max_queued_) {
    queue_.pop_front();
    ++dropped_;
  }
  queue_.push_back(std::move(event));
  // While busy, the running delivery's done callback pulls this event later, so order is kept.
  if (!busy_) next();
}

void WebhookSender::next() {
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  busy_ = true;
  livekit::WebhookEvent event = std::move(queue_.front());
  queue_.pop_front();
  // The count covers events dropped since the last event that went out, and is then reset, so each
  // drop is reported once.
  event.set_num_dropped(dropped_);
  dropped_ = 0;

  std::string body;
  (void)google::protobuf::util::MessageToJsonString(event, &body);
  // The callback captures this but dereferences it only while the shared alive flag is still true.
  auto delivery = std::make_shared<Delivery>(io_, [this, alive = alive_] {
    if (*alive) next();
  });
  auto& request = delivery->request;
  // Eleven is HTTP/1.1 in Beast's version encoding.
  request = {http::verb::post, target_.path, 11};
  request.set(http::field::host, target_.host);
  request.set(http::field::content_type, "application/webhook+json");
  // The header value is the token itself, with no scheme word before it.
  request.set(http::field::authorization,
              webhook_token(body, api_key_, api_secret_, now_seconds()));
  request.body() = std::move(body);
  // Sets Content-Length from the body moved in above.
  request.prepare_payload();
  delivery->start(target_);
}

}  // namespace ostrel::media::api
