// The gateway behind the service's HTTP server on a loopback port, driven by
// a Beast client: the polling-to-WebSocket upgrade with its probe, direct
// WebSocket sessions, and hostile frames (binary, oversized, garbage).
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <future>
#include <thread>

#include "gateway/gateway.hpp"
#include "http/server.hpp"

namespace ostrel::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Test delegate that accepts only the token "good", mapping it to user-a in session-a for one
// hour, and allows every subscription. It stores the last presence flag in an atomic because the
// test thread reads it directly, without going through on_loop.
class OneUser : public GatewayDelegate {
 public:
  std::optional<Identity> authenticate(std::string_view token) override {
    if (token != "good") return std::nullopt;
    return Identity{"user-a", "session-a", std::chrono::system_clock::now() + 1h};
  }
  bool can_subscribe(const std::string&, const std::string&) override { return true; }
  void presence_changed(const std::string&, bool online) override { online_ = online; }
  std::atomic<bool> online_{false};
};

class GatewayWebSocketTest : public ::testing::Test {
 protected:
  // Runs a call on the gateway's thread and waits for it.
  template <typename F>
  auto on_loop(F&& f) {
    // The packaged_task takes its return type from f(), so on_loop hands back whatever the lambda
    // returns, void included. The posted lambda captures the task by reference, which holds only
    // because result.get() blocks until that lambda has run on the loop.
    std::packaged_task<decltype(f())()> task(std::forward<F>(f));
    auto result = task.get_future();
    asio::post(io_, [&task] { task(); });
    return result.get();
  }

  void SetUp() override {
    GatewayOptions options;
    // The limit of 1000 is what makes the 2000-character frame in ClosesOnHostileFrames oversized.
    options.max_payload = 1000;
    // A zero grace lets presence drop as soon as the session ends, so ClosesOnHostileFrames can
    // expect is_online to be false right after the session count reaches zero.
    options.presence_grace = std::chrono::milliseconds(0);
    gateway_ = std::make_unique<Gateway>(io_, delegate_, options);
    server_ = std::make_unique<http::Server>(
        io_, http::ServerOptions{},
        [](http::Request&& request, const http::RequestContext&, http::Respond respond) {
          // Anything not under the mounted /socket.io/ prefix gets a bare 404.
          respond(http::Response{bhttp::status::not_found, request.version()});
        });
    server_->mount("/socket.io/", *gateway_);
    auto port = server_->listen();
    ASSERT_TRUE(port);
    port_ = *port;
    // From here on the gateway lives on this thread, so every gateway call in a test goes through
    // on_loop.
    thread_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // Both shutdowns are posted while the loop still runs, before io_.stop(), because on_loop
    // waits on that loop.
    on_loop([this] {
      gateway_->shutdown();
      server_->shutdown([] {});
    });
    io_.stop();
    thread_.join();
  }

  struct Answer {
    unsigned status;
    std::string body;
  };

  // One HTTP request on a connection of its own; blocking.
  Answer request(bhttp::verb method, const std::string& target, const std::string& body = "") {
    // Each request gets its own io_context and socket and runs synchronously on the caller's
    // thread, so poll_async can hold one open while the test issues others.
    asio::io_context client;
    beast::tcp_stream stream(client);
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    stream.expires_after(10s);
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.body() = body;
    // Sets Content-Length from the body, giving 0 for an empty body.
    req.prepare_payload();
    bhttp::write(stream, req);
    beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return {res.result_int(), res.body()};
  }

  // An asynchronous held poll, answered later.
  std::future<Answer> poll_async(const std::string& sid) {
    // launch::async puts the held poll on its own thread, so the test can keep acting while the
    // server holds it; get() then collects the answer.
    return std::async(std::launch::async, [this, sid] {
      return request(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&sid=" + sid);
    });
  }

  struct Client {
    asio::io_context context;
    websocket::stream<beast::tcp_stream> ws{context};

    std::string read() {
      beast::flat_buffer buffer;
      ws.read(buffer);
      return beast::buffers_to_string(buffer.data());
    }
    void write(const std::string& text) {
      // Text mode is set again on every write because tests switch ws to binary before writing raw
      // frames.
      ws.text(true);
      ws.write(asio::buffer(text));
    }
    // True when the server ends the connection before the next text arrives.
    bool closed_by_server() {
      beast::get_lowest_layer(ws).expires_after(10s);
      try {
        // This only ever returns true: frames are read and discarded until a read throws, which is
        // how Beast reports the server's close.
        for (;;) read();
      } catch (const beast::system_error&) {
        return true;
      }
    }
  };

  std::unique_ptr<Client> open_ws(const std::string& query) {
    auto client = std::make_unique<Client>();
    beast::get_lowest_layer(client->ws)
        .connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    beast::get_lowest_layer(client->ws).expires_never();
    // An empty query opens a new direct session; "&sid=..." attaches to an existing polling
    // session to upgrade it.
    client->ws.handshake("127.0.0.1", "/socket.io/?EIO=4&transport=websocket" + query);
    return client;
  }

  void wait_until_no_sessions() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls every 10ms for up to 10s and returns quietly at the deadline, leaving the caller's
    // EXPECT to report a session that is still alive.
    while (on_loop([this] { return gateway_->session_count(); }) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  // A direct WebSocket session that joined the namespace.
  std::unique_ptr<Client> joined_ws() {
    auto client = open_ws("");
    const auto open = client->read();
    EXPECT_EQ(open.front(), '0');
    // A session opened directly over WebSocket advertises an empty upgrades list.
    EXPECT_EQ(json::parse(open.substr(1)).at("upgrades"), json::array());
    client->write("40/realtime,{\"token\":\"good\"}");
    // rfind(..., 0) == 0 checks for a prefix: the join reply must begin with the namespace and a
    // sid.
    EXPECT_EQ(client->read().rfind("40/realtime,{\"sid\":", 0), 0u);
    return client;
  }

  asio::io_context io_{1};
  OneUser delegate_;
  std::unique_ptr<Gateway> gateway_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(GatewayWebSocketTest, UpgradesAPollingSessionThroughTheProbe) {
  const auto open = request(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling");
  // The open packet is '0' followed by JSON, so substr(1) drops the type character.
  const std::string sid = json::parse(open.body.substr(1)).at("sid");
  const auto polling = "/socket.io/?EIO=4&transport=polling&sid=" + sid;
  EXPECT_EQ(request(bhttp::verb::post, polling, "40/realtime,{\"token\":\"good\"}").body, "ok");
  EXPECT_EQ(request(bhttp::verb::get, polling).body.rfind("40/realtime,", 0), 0u);

  auto held = poll_async(sid);
  // Without this pause the probe could arrive before the poll is held, and the noop would have
  // nothing to release.
  std::this_thread::sleep_for(100ms);  // let the poll be held
  auto ws = open_ws("&sid=" + sid);
  // Engine.IO probe: a "2probe" ping that must come back as "3probe" before the upgrade.
  ws->write("2probe");
  EXPECT_EQ(ws->read(), "3probe");
  // The held poll is released with a noop so the client can pause polling.
  EXPECT_EQ(held.get().body, "6");
  // Until the upgrade packet, events still go by polling.
  on_loop([this] { gateway_->emit_to_user("user-a", "before", json::object()); });
  EXPECT_EQ(request(bhttp::verb::get, polling).body, "42/realtime,[\"before\",{}]");
  // "5" is the upgrade packet; the pause lets the gateway switch transports before the next emit.
  ws->write("5");
  std::this_thread::sleep_for(50ms);
  on_loop([this] { gateway_->emit_to_user("user-a", "after", json::object()); });
  EXPECT_EQ(ws->read(), "42/realtime,[\"after\",{}]");
  // Polling is over for this session.
  const auto late = request(bhttp::verb::get, polling);
  EXPECT_EQ(late.status, 400u);
  // A 400 answer with code 3 to a polling request on a session that has been upgraded.
  EXPECT_EQ(json::parse(late.body).at("code"), 3);
}

TEST_F(GatewayWebSocketTest, AFailedProbeLeavesThePollingSessionAlone) {
  const auto open = request(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling");
  const std::string sid = json::parse(open.body.substr(1)).at("sid");
  auto ws = open_ws("&sid=" + sid);
  ws->write("5");  // upgrade without a probe
  // An upgrade that was never probed gets the WebSocket closed, while the polling session behind
  // it stays alive.
  EXPECT_TRUE(ws->closed_by_server());
  EXPECT_EQ(on_loop([this] { return gateway_->session_count(); }), 1u);
  EXPECT_EQ(request(bhttp::verb::post, "/socket.io/?EIO=4&transport=polling&sid=" + sid, "3").body,
            "ok");
}

TEST_F(GatewayWebSocketTest, RefusesUpgradesItCannotServe) {
  // The empty query is paired with EIO=3, so the second case tests a refused protocol version and
  // the first tests an unknown sid; handshake throws when the server does not switch protocols.
  for (const std::string query : {"&sid=unknown", ""}) {
    auto client = std::make_unique<Client>();
    beast::get_lowest_layer(client->ws)
        .connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    const auto target = query.empty() ? "/socket.io/?EIO=3&transport=websocket"
                                      : "/socket.io/?EIO=4&transport=websocket" + query;
    EXPECT_THROW(client->ws.handshake("127.0.0.1", target), beast::system_error) << target;
  }
}

TEST_F(GatewayWebSocketTest, ClosesOnHostileFrames) {
  struct Case {
    const char* name;
    std::string frame;
    bool binary = false;
  };
  // Each frame is one the gateway must refuse: too large, unparseable, a ping from the client
  // side, or a binary frame that no "45x-" packet announced.
  const std::vector<Case> cases = {
      {"oversized", "42/realtime,[\"x\",\"" + std::string(2000, 'a') + "\"]"},
      {"not an Engine.IO packet", "hello"},
      {"not a Socket.IO packet", "4hello"},
      {"a client ping", "2"},
      {"an attachment no packet announced", "\x01\x02\x03", true},
  };
  for (const auto& c : cases) {
    // Each case uses a fresh joined session, and the checks below confirm the user goes offline
    // both in the gateway and in the delegate.
    auto client = joined_ws();
    EXPECT_TRUE(on_loop([this] { return gateway_->is_online("user-a"); })) << c.name;
    // Set per case because the write below goes straight to ws, bypassing Client::write.
    client->ws.binary(c.binary);
    client->ws.write(asio::buffer(c.frame));
    EXPECT_TRUE(client->closed_by_server()) << c.name;
    wait_until_no_sessions();
    EXPECT_EQ(on_loop([this] { return gateway_->session_count(); }), 0u) << c.name;
    EXPECT_FALSE(on_loop([this] { return gateway_->is_online("user-a"); })) << c.name;
    EXPECT_FALSE(delegate_.online_) << c.name;
  }
}

TEST_F(GatewayWebSocketTest, BinaryEventsWithTheirAttachmentsAreAcceptedAndIgnored) {
  auto client = joined_ws();
  // "451-" announces a binary event with one attachment, whose placeholder num 0 the next binary
  // frame fills.
  client->write("451-/realtime,[\"typing:set\",{\"_placeholder\":true,\"num\":0}]");
  client->ws.binary(true);
  const std::string bytes = "\x01\x02\x03";
  client->ws.write(asio::buffer(bytes));
  client->write("42/realtime,[\"no:such:event\",{}]");
  on_loop([this] { gateway_->emit_to_user("user-a", "still", json::object()); });
  // The event still arriving shows that neither the attachment nor the unknown event closed the
  // session.
  EXPECT_EQ(client->read(), "42/realtime,[\"still\",{}]");
}

}  // namespace
}  // namespace ostrel::gateway
