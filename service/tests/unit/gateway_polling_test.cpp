// The gateway driven through its HTTP entry point with long-polling
// requests, as the service's server hands them over: handshake, namespace
// connect and refusal, rooms, typing relay, heartbeats, token expiry and the
// protocol's error answers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
#include <thread>

#include "gateway/gateway.hpp"

namespace ostrel::gateway {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

constexpr auto kChannel = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr auto kOtherChannel = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class FakeDelegate : public GatewayDelegate {
 public:
  std::map<std::string, Identity> tokens;
  std::set<std::pair<std::string, std::string>> members;  // (user, channel)
  std::vector<std::pair<std::string, bool>> presence;

  std::optional<Identity> authenticate(std::string_view token) override {
    const auto it = tokens.find(std::string(token));
    if (it == tokens.end()) return std::nullopt;
    return it->second;
  }
  bool can_subscribe(const std::string& user, const std::string& channel) override {
    return members.contains({user, channel});
  }
  void presence_changed(const std::string& user, bool online) override {
    presence.emplace_back(user, online);
  }
};

struct Answer {
  unsigned status = 0;
  std::string body;
};

class GatewayPollingTest : public ::testing::Test {
 protected:
  GatewayOptions options() {
    GatewayOptions o;
    o.ping_interval = 60s;
    o.ping_timeout = 60s;
    o.max_payload = 1000;
    o.presence_grace = 0ms;  // offline at once unless a test says otherwise
    return o;
  }

  void make_gateway(GatewayOptions o) { gateway = std::make_unique<Gateway>(io, delegate, o); }

  void SetUp() override {
    const auto later = std::chrono::system_clock::now() + 1h;
    delegate.tokens["token-a"] = {"user-a", "session-a1", later};
    delegate.tokens["token-b"] = {"user-b", "session-b", later};
    delegate.tokens["token-a2"] = {"user-a", "session-a2", later};
    delegate.members = {{"user-a", kChannel}, {"user-b", kChannel}, {"user-b", kOtherChannel}};
    make_gateway(options());
  }

  // Sends one request; the answer may come later (a held poll).
  std::shared_ptr<std::optional<Answer>> send(bhttp::verb method, const std::string& target,
                                              std::string body = {},
                                              std::string remote = "127.0.0.1") {
    http::Request request{method, target, 11};
    request.body() = std::move(body);
    request.prepare_payload();
    auto answer = std::make_shared<std::optional<Answer>>();
    gateway->handle(std::move(request), {std::move(remote)}, [answer](http::Response&& response) {
      *answer = Answer{response.result_int(), response.body()};
    });
    io.poll();
    io.restart();
    return answer;
  }

  // Runs the event loop until the answer arrives (bounded generously).
  Answer wait(const std::shared_ptr<std::optional<Answer>>& answer,
              std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!*answer && std::chrono::steady_clock::now() < deadline) {
      io.run_for(5ms);
      io.restart();
    }
    EXPECT_TRUE(*answer) << "no answer in time";
    return answer->value_or(Answer{});
  }

  std::string open() {
    const auto answer = wait(send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&t=1"));
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body.front(), '0');
    return json::parse(answer.body.substr(1)).at("sid");
  }

  std::string url(const std::string& sid) {
    return "/socket.io/?EIO=4&transport=polling&sid=" + sid;
  }

  Answer post(const std::string& sid, std::string body) {
    return wait(send(bhttp::verb::post, url(sid), std::move(body)));
  }

  Answer poll(const std::string& sid) { return wait(send(bhttp::verb::get, url(sid))); }

  // Opens a session and joins the namespace with a token; returns the sid.
  std::string connect(const std::string& token) {
    const auto sid = open();
    EXPECT_EQ(post(sid, "40/realtime," + json{{"token", token}}.dump()).body, "ok");
    const auto answer = poll(sid);
    EXPECT_EQ(answer.body.rfind("40/realtime,{\"sid\":", 0), 0u) << answer.body;
    return sid;
  }

  void emit(const std::string& sid, const std::string& event, const json& payload) {
    EXPECT_EQ(post(sid, "42/realtime," + json::array({event, payload}).dump()).status, 200u);
  }

  boost::asio::io_context io;
  FakeDelegate delegate;
  std::unique_ptr<Gateway> gateway;
};

TEST_F(GatewayPollingTest, HandshakeAnnouncesTheSessionSettings) {
  const auto answer = wait(send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling"));
  ASSERT_EQ(answer.status, 200u);
  ASSERT_EQ(answer.body.front(), '0');
  const auto open = json::parse(answer.body.substr(1));
  EXPECT_EQ(open.at("sid").get<std::string>().size(), 20u);
  EXPECT_EQ(open.at("upgrades"), json::array({"websocket"}));
  EXPECT_EQ(open.at("pingInterval"), 60000);
  EXPECT_EQ(open.at("pingTimeout"), 60000);
  EXPECT_EQ(open.at("maxPayload"), 1000);
  EXPECT_EQ(gateway->session_count(), 1u);
}

TEST_F(GatewayPollingTest, RefusesBadRequestsWithTheProtocolsCodes) {
  const auto sid = open();
  struct Case {
    bhttp::verb method;
    std::string target;
    int code;
  };
  const std::vector<Case> cases = {
      {bhttp::verb::get, "/socket.io/?EIO=4&transport=carrier-pigeon", 0},
      {bhttp::verb::get, "/socket.io/?EIO=4", 0},
      {bhttp::verb::get, "/socket.io/?EIO=4&transport=polling&sid=nope", 1},
      {bhttp::verb::post, "/socket.io/?EIO=4&transport=polling", 2},
      {bhttp::verb::get, "/socket.io/?EIO=4&transport=websocket", 3},
      {bhttp::verb::get, "/socket.io/?EIO=4&transport=websocket&sid=" + sid, 3},
      {bhttp::verb::get, "/socket.io/?EIO=3&transport=polling", 5},
      {bhttp::verb::get, "/socket.io/?transport=polling", 5},
  };
  for (const auto& c : cases) {
    const auto answer = wait(send(c.method, c.target));
    EXPECT_EQ(answer.status, 400u) << c.target;
    EXPECT_EQ(json::parse(answer.body).at("code"), c.code) << c.target;
  }
  EXPECT_EQ(gateway->session_count(), 1u);  // none of them touched the session
}

TEST_F(GatewayPollingTest, NamespaceConnectNeedsAValidToken) {
  const auto sid = open();
  struct Case {
    std::string packet;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"40/realtime,", "44/realtime,{\"message\":"},
      {"40/realtime,{}", "44/realtime,{\"message\":"},
      {"40/realtime,{\"token\":null}", "44/realtime,{\"message\":"},
      {"40/realtime,{\"token\":42}", "44/realtime,{\"message\":"},
      {"40/realtime,{\"token\":\"forged\"}", "44/realtime,{\"message\":"},
      {"40{\"token\":\"token-a\"}", "44{\"message\":\"Invalid namespace\"}"},
      {"40/admin,{\"token\":\"token-a\"}", "44/admin,{\"message\":\"Invalid namespace\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post(sid, c.packet).body, "ok");
    const auto answer = poll(sid);
    EXPECT_EQ(answer.body.rfind(c.expected_prefix, 0), 0u) << c.packet << " -> " << answer.body;
  }
  EXPECT_TRUE(delegate.presence.empty());
  EXPECT_FALSE(gateway->is_online("user-a"));

  // The same session may still join once it has a good token.
  EXPECT_EQ(post(sid, "40/realtime,{\"token\":\"token-a\"}").body, "ok");
  EXPECT_EQ(poll(sid).body.rfind("40/realtime,{\"sid\":", 0), 0u);
  EXPECT_TRUE(gateway->is_online("user-a"));
}

TEST_F(GatewayPollingTest, ExpiredIdentityIsRefused) {
  delegate.tokens["stale"] = {"user-a", "session-a1", std::chrono::system_clock::now() - 1s};
  const auto sid = open();
  post(sid, "40/realtime,{\"token\":\"stale\"}");
  EXPECT_EQ(poll(sid).body.rfind("44/realtime,", 0), 0u);
}

TEST_F(GatewayPollingTest, TypingGoesToTheChannelsOtherSubscribersOnly) {
  const auto a = connect("token-a");
  const auto b = connect("token-b");
  const auto a2 = connect("token-a2");  // a second window of user a
  emit(a, "channel:subscribe", {{"channelId", kChannel}});
  emit(b, "channel:subscribe", {{"channelId", kChannel}});
  emit(a2, "channel:subscribe", {{"channelId", kChannel}});
  // Not a member of the other channel: refused quietly.
  emit(a, "channel:subscribe", {{"channelId", kOtherChannel}});
  EXPECT_TRUE(gateway->is_watching("user-a", kChannel));
  EXPECT_FALSE(gateway->is_watching("user-a", kOtherChannel));

  emit(a, "typing:set", {{"channelId", kChannel}, {"active", true}});
  const auto relayed = poll(b);
  EXPECT_EQ(relayed.body,
            "42/realtime," +
                json::array({"typing:changed",
                             {{"channelId", kChannel}, {"userId", "user-a"}, {"active", true}}})
                    .dump());
  // Neither of user a's connections hears its own typing.
  auto held = send(bhttp::verb::get, url(a2));
  io.run_for(50ms);
  EXPECT_FALSE(*held);

  // Typing needs the right to read the channel: b hears nothing from a in a
  // channel a is no member of, nor after leaving the channel a types in.
  emit(b, "channel:subscribe", {{"channelId", kOtherChannel}});
  emit(a, "typing:set", {{"channelId", kOtherChannel}, {"active", true}});
  emit(b, "channel:unsubscribe", {{"channelId", kChannel}});
  emit(a, "typing:set", {{"channelId", kChannel}, {"active", false}});
  auto nothing = send(bhttp::verb::get, url(b));
  io.run_for(50ms);
  EXPECT_FALSE(*nothing);

  // A member's typing counts without a subscription: a reconnecting client
  // sends what it queued before it subscribes again.
  emit(b, "typing:set", {{"channelId", kChannel}, {"active", true}});
  EXPECT_EQ(wait(held).body,
            "42/realtime," +
                json::array({"typing:changed",
                             {{"channelId", kChannel}, {"userId", "user-b"}, {"active", true}}})
                    .dump());

  // Emitting from the service reaches the subscribers.
  gateway->emit_to_channel(kChannel, "message:created", {{"id", 1}});
  EXPECT_EQ(poll(a2).body, "42/realtime,[\"message:created\",{\"id\":1}]");
}

TEST_F(GatewayPollingTest, UnknownEventsAndBadPayloadsAreIgnored) {
  const auto a = connect("token-a");
  for (const auto& payload : {json(), json::array(), json{{"channelId", "general"}},
                              json{{"channelId", 42}, {"active", true}}}) {
    emit(a, "channel:subscribe", payload);
    emit(a, "typing:set", payload);
  }
  emit(a, "no:such:event", {{"x", 1}});
  EXPECT_EQ(post(a, "42/realtime,[\"typing:set\"]").status, 200u);   // no payload
  EXPECT_EQ(post(a, "42/realtime,7[\"typing:set\"]").status, 200u);  // an ack id
  EXPECT_EQ(post(a, "43/realtime,3[]").status, 200u);                // an acknowledgement
  // A binary event with its attachment: complete, but of no use here.
  EXPECT_EQ(post(a,
                 "451-/realtime,[\"typing:set\",{\"_placeholder\":true,\"num\":0}]\x1e"
                 "bAQID")
                .status,
            200u);
  EXPECT_EQ(gateway->session_count(), 1u);
  EXPECT_TRUE(gateway->is_online("user-a"));
  EXPECT_FALSE(gateway->is_watching("user-a", kChannel));
}

TEST_F(GatewayPollingTest, MalformedPacketsCloseTheSession) {
  const std::vector<std::string> bodies = {
      "9",                          // not an Engine.IO packet
      "",                           // an empty body
      "4garbage",                   // not a Socket.IO packet
      "42/realtime,[\"a\"",         // broken JSON
      "42/realtime,[\"connect\"]",  // reserved event name
      "2",                          // a client ping: wrong heartbeat direction
      "41/admin,",                  // leaving a namespace never joined
      "42[\"typing:set\",{}]",      // an event to a namespace never joined
      "bAQID",                      // an attachment no packet announced
      "451-/realtime,[\"x\",{\"_placeholder\":true,\"num\":1}]\x1e"
      "bAQID",  // a placeholder naming no attachment
      "451-/realtime,[\"x\",{\"_placeholder\":true,\"num\":0}]\x1e"
      "42/realtime,[\"x\"]",  // a packet where an attachment was due
  };
  for (const auto& body : bodies) {
    const auto sid = connect("token-a");
    EXPECT_TRUE(gateway->is_online("user-a"));
    post(sid, body);
    io.poll();
    io.restart();
    EXPECT_EQ(wait(send(bhttp::verb::get, url(sid))).status, 400u) << "body: " << body;
    EXPECT_FALSE(gateway->is_online("user-a")) << "body: " << body;
  }
  // Each connection brought the user online and its end took them offline.
  ASSERT_EQ(delegate.presence.size(), 2 * bodies.size());
  EXPECT_EQ(delegate.presence.back(), std::make_pair(std::string("user-a"), false));
}

TEST_F(GatewayPollingTest, OversizedBodyClosesTheSession) {
  const auto sid = connect("token-a");
  const auto answer = post(sid, "42/realtime,[\"x\",\"" + std::string(2000, 'a') + "\"]");
  EXPECT_EQ(answer.status, 413u);
  EXPECT_EQ(gateway->session_count(), 0u);
  EXPECT_FALSE(gateway->is_online("user-a"));
}

TEST_F(GatewayPollingTest, SecondHeldPollIsAnErrorAndEndsTheSession) {
  const auto sid = open();
  auto first = send(bhttp::verb::get, url(sid));
  EXPECT_FALSE(*first);
  const auto second = wait(send(bhttp::verb::get, url(sid)));
  EXPECT_EQ(second.status, 400u);
  EXPECT_EQ(json::parse(second.body).at("code"), 3);
  EXPECT_EQ(wait(first).body, "1");  // the held poll learns of the close
  EXPECT_EQ(gateway->session_count(), 0u);
}

TEST_F(GatewayPollingTest, ClientCloseEndsTheSession) {
  const auto sid = connect("token-a");
  auto held = send(bhttp::verb::get, url(sid));
  post(sid, "1");
  EXPECT_EQ(wait(held).body, "6");  // the client asked: its held poll just ends
  EXPECT_EQ(gateway->session_count(), 0u);
  EXPECT_EQ(delegate.presence,
            (std::vector<std::pair<std::string, bool>>{{"user-a", true}, {"user-a", false}}));
}

TEST_F(GatewayPollingTest, AQuickReconnectIsNotToldAsOfflineAndOnline) {
  auto o = options();
  o.presence_grace = 500ms;
  make_gateway(o);
  const auto first = connect("token-a");
  post(first, "1");
  EXPECT_TRUE(gateway->is_online("user-a"));  // within the grace period
  const auto second = connect("token-a");
  io.run_for(700ms);
  EXPECT_EQ(delegate.presence, (std::vector<std::pair<std::string, bool>>{{"user-a", true}}));
  post(second, "1");
  io.run_for(700ms);
  EXPECT_FALSE(gateway->is_online("user-a"));
  EXPECT_EQ(delegate.presence,
            (std::vector<std::pair<std::string, bool>>{{"user-a", true}, {"user-a", false}}));
}

TEST_F(GatewayPollingTest, HeartbeatDropsAClientThatStopsAnswering) {
  auto o = options();
  // The timeout leaves room for a loaded machine between a ping and its pong;
  // the silent client still misses it by far.
  o.ping_interval = 50ms;
  o.ping_timeout = 1s;
  make_gateway(o);
  const auto alive = connect("token-a");
  const auto silent = connect("token-b");
  // The live client answers every ping; the other never polls again.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (gateway->is_online("user-b") && std::chrono::steady_clock::now() < deadline) {
    EXPECT_EQ(poll(alive).body, "2");
    post(alive, "3");
  }
  EXPECT_FALSE(gateway->is_online("user-b"));
  EXPECT_TRUE(gateway->is_online("user-a"));
  (void)silent;
}

TEST_F(GatewayPollingTest, TokenExpiryWarnsThenEndsTheNamespace) {
  // The token must still be valid when the connect arrives, on a loaded
  // machine under the sanitizers too; the held poll then waits for its expiry.
  delegate.tokens["short"] = {"user-a", "session-a1", std::chrono::system_clock::now() + 2s};
  const auto sid = open();
  post(sid, "40/realtime,{\"token\":\"short\"}");
  // Expiry is nearer than the warning lead: the warning follows the connect at once.
  const auto first = poll(sid).body;
  EXPECT_NE(first.find("40/realtime,{\"sid\":"), std::string::npos);
  EXPECT_NE(first.find("42/realtime,[\"auth:expiring\""), std::string::npos) << first;
  const auto last = poll(sid).body;
  EXPECT_EQ(last.rfind("42/realtime,[\"auth:error\"", 0), 0u) << last;
  EXPECT_NE(last.find("\x1e"
                      "41/realtime,"),
            std::string::npos)
      << last;
  EXPECT_FALSE(gateway->is_online("user-a"));
  EXPECT_EQ(gateway->session_count(), 1u);  // the Engine.IO session may connect again

  post(sid, "40/realtime,{\"token\":\"token-a\"}");
  EXPECT_EQ(poll(sid).body.rfind("40/realtime,", 0), 0u);
  EXPECT_TRUE(gateway->is_online("user-a"));
}

TEST_F(GatewayPollingTest, RoomsPerUserAndDisconnectEverywhere) {
  const auto a1 = connect("token-a");
  const auto a2 = connect("token-a2");
  const auto b = connect("token-b");
  EXPECT_EQ(delegate.presence,
            (std::vector<std::pair<std::string, bool>>{{"user-a", true}, {"user-b", true}}));

  gateway->emit_to_user("user-a", "notification:created", {{"title", "t"}});
  for (const auto& sid : {a1, a2}) {
    EXPECT_EQ(poll(sid).body, "42/realtime,[\"notification:created\",{\"title\":\"t\"}]");
  }

  gateway->disconnect_user("user-a");
  for (const auto& sid : {a1, a2}) EXPECT_EQ(poll(sid).body, "41/realtime,");
  EXPECT_FALSE(gateway->is_online("user-a"));
  EXPECT_TRUE(gateway->is_online("user-b"));
  EXPECT_EQ(delegate.presence.back(), std::make_pair(std::string("user-a"), false));
  // One offline change for both connections.
  EXPECT_EQ(std::count(delegate.presence.begin(), delegate.presence.end(),
                       std::make_pair(std::string("user-a"), false)),
            1);
  (void)b;
}

TEST_F(GatewayPollingTest, EndingOneSessionDisconnectsOnlyItsConnections) {
  const auto a1 = connect("token-a");
  const auto a2 = connect("token-a2");  // the same user, another sign-in session
  gateway->disconnect_session("session-a1");
  EXPECT_EQ(poll(a1).body, "41/realtime,");
  EXPECT_TRUE(gateway->is_online("user-a"));
  EXPECT_EQ(delegate.presence.back(), std::make_pair(std::string("user-a"), true));

  gateway->emit_to_user("user-a", "notification:created", {{"title", "t"}});
  EXPECT_EQ(poll(a2).body, "42/realtime,[\"notification:created\",{\"title\":\"t\"}]");
  auto nothing = send(bhttp::verb::get, url(a1));
  io.run_for(50ms);
  EXPECT_FALSE(*nothing);

  gateway->disconnect_session("no-such-session");
  gateway->disconnect_session("session-a2");
  EXPECT_EQ(poll(a2).body, "41/realtime,");
  EXPECT_FALSE(gateway->is_online("user-a"));
}

TEST_F(GatewayPollingTest, DroppedSubscriptionsStopTheChannelsEvents) {
  const auto a1 = connect("token-a");
  const auto a2 = connect("token-a2");
  const auto b = connect("token-b");
  for (const auto& sid : {a1, a2, b}) emit(sid, "channel:subscribe", {{"channelId", kChannel}});
  emit(b, "channel:subscribe", {{"channelId", kOtherChannel}});
  const auto event = [](const json& payload) {
    return "42/realtime," + json::array({"message:created", payload}).dump();
  };

  // Both connections of user a lose the channel; b keeps it.
  gateway->unsubscribe_user("user-a", {kChannel, kOtherChannel});
  EXPECT_FALSE(gateway->is_watching("user-a", kChannel));
  EXPECT_TRUE(gateway->is_watching("user-b", kChannel));
  gateway->emit_to_channel(kChannel, "message:created", {{"id", 1}});
  EXPECT_EQ(poll(b).body, event({{"id", 1}}));
  auto held_a1 = send(bhttp::verb::get, url(a1));
  auto held_a2 = send(bhttp::verb::get, url(a2));
  io.run_for(50ms);
  EXPECT_FALSE(*held_a1);
  EXPECT_FALSE(*held_a2);

  // Deleted channels lose every subscriber, whatever the case of the id.
  std::string upper = kChannel;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  gateway->unsubscribe_all({upper, kOtherChannel});
  EXPECT_FALSE(gateway->is_watching("user-b", kChannel));
  EXPECT_FALSE(gateway->is_watching("user-b", kOtherChannel));
  gateway->emit_to_channel(kChannel, "message:created", {{"id", 2}});
  gateway->emit_to_channel(kOtherChannel, "message:created", {{"id", 3}});
  auto held_b = send(bhttp::verb::get, url(b));
  io.run_for(50ms);
  EXPECT_FALSE(*held_b);

  // The connections stay usable: a subscription the delegate allows works again.
  emit(a1, "channel:subscribe", {{"channelId", kChannel}});
  gateway->emit_to_channel(kChannel, "message:created", {{"id", 4}});
  EXPECT_EQ(wait(held_a1).body, event({{"id", 4}}));
  EXPECT_TRUE(gateway->is_online("user-b"));
}

TEST_F(GatewayPollingTest, ShutdownAnswersHeldPollsAndRefusesNewSessions) {
  const auto sid = connect("token-a");
  auto held = send(bhttp::verb::get, url(sid));
  gateway->shutdown();
  EXPECT_EQ(wait(held).body, "1");
  EXPECT_EQ(wait(send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling")).status, 400u);
  EXPECT_EQ(delegate.presence.back(), std::make_pair(std::string("user-a"), false));
}

}  // namespace
}  // namespace ostrel::gateway

namespace ostrel::gateway {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace bhttp = boost::beast::http;

// Counts subscription checks, to see how much of a body is handled per turn.
class CountingDelegate : public FakeDelegate {
 public:
  bool can_subscribe(const std::string&, const std::string&) override {
    ++checks;
    return false;
  }
  int checks = 0;
};

class GatewayLimitsTest : public GatewayPollingTest {};

TEST_F(GatewayLimitsTest, AnonymousSessionsAreCappedUntilOneJoins) {
  auto o = options();
  o.max_anonymous_sessions = 2;
  make_gateway(o);
  const auto first = open();
  open();
  const auto refused = wait(send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling"));
  EXPECT_EQ(refused.status, 503u);
  EXPECT_EQ(gateway->session_count(), 2u);
  EXPECT_EQ(gateway->anonymous_count(), 2u);
  // Joining a namespace frees a place; leaving it takes one again.
  post(first, "40/realtime,{\"token\":\"token-a\"}");
  EXPECT_EQ(gateway->anonymous_count(), 1u);
  const auto third = open();
  EXPECT_EQ(wait(send(bhttp::verb::get, "/socket.io/?EIO=4&transport=polling")).status, 503u);
  post(third, "1");
  EXPECT_EQ(gateway->anonymous_count(), 1u);
  open();
  EXPECT_EQ(gateway->anonymous_count(), 2u);
}

TEST_F(GatewayLimitsTest, OneAddressCannotTakeEveryAnonymousPlace) {
  auto o = options();
  o.max_anonymous_sessions = 10;
  o.max_anonymous_per_address = 2;
  make_gateway(o);
  const std::string handshake = "/socket.io/?EIO=4&transport=polling";
  const auto open_from = [&](const std::string& remote) {
    return wait(send(bhttp::verb::get, handshake, {}, remote));
  };
  const auto first = open_from("192.0.2.1");
  ASSERT_EQ(first.status, 200u);
  EXPECT_EQ(open_from("192.0.2.1").status, 200u);
  EXPECT_EQ(open_from("192.0.2.1").status, 503u);
  EXPECT_EQ(open_from("192.0.2.2").status, 200u);
  // A session that joins no longer counts against its address.
  const std::string sid = json::parse(first.body.substr(1)).at("sid");
  post(sid, "40/realtime,{\"token\":\"token-a\"}");
  EXPECT_EQ(open_from("192.0.2.1").status, 200u);
  EXPECT_EQ(gateway->anonymous_count(), 3u);
}

TEST_F(GatewayLimitsTest, AnonymousSessionsMayQueueLittle) {
  auto o = options();
  o.max_payload = 100'000;
  o.anonymous_buffer_limit = 16 * 1024;
  o.member_buffer_limit = 1'000'000;
  make_gateway(o);
  // Every refused connect to an unknown namespace is answered with the
  // namespace's name: a client that never polls piles the answers up.
  const std::string refused_connect = "40/" + std::string(10'000, 'x') + ",";
  const auto anonymous = open();
  for (int i = 0; i < 3 && gateway->session_count() > 0; ++i) post(anonymous, refused_connect);
  EXPECT_EQ(wait(send(bhttp::verb::get, url(anonymous))).status, 400u);
  EXPECT_EQ(gateway->session_count(), 0u);
  // A session in a namespace may let much more wait.
  const auto member = connect("token-a");
  for (int i = 0; i < 3; ++i) post(member, refused_connect);
  EXPECT_EQ(gateway->session_count(), 1u);
  EXPECT_EQ(poll(member).body.size(), 3 * (refused_connect.size() + 31) + 2);
}

TEST_F(GatewayLimitsTest, LongBodiesAreHandledInSlicesBetweenOtherWork) {
  CountingDelegate counting;
  counting.tokens = delegate.tokens;
  auto o = options();
  o.max_payload = 1'000'000;
  gateway = std::make_unique<Gateway>(io, counting, o);
  const auto sid = open();
  EXPECT_EQ(post(sid, "40/realtime,{\"token\":\"token-a\"}").status, 200u);
  poll(sid);
  std::string body;
  constexpr int kEvents = 2000;
  for (int i = 0; i < kEvents; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "0f8fad5b-d9cb-469f-a165-%012d", i);
    if (i > 0) body += '\x1e';
    body += "42/realtime," + json::array({"channel:subscribe", {{"channelId", id}}}).dump();
  }
  http::Request request{bhttp::verb::post, url(sid), 11};
  request.body() = body;
  request.prepare_payload();
  std::optional<unsigned> status;
  gateway->handle(std::move(request), {"127.0.0.1"},
                  [&status](http::Response&& response) { status = response.result_int(); });
  // Only a slice is handled at once; other work runs before the next one.
  EXPECT_LT(counting.checks, 100);
  int checks_when_other_work_ran = -1;
  boost::asio::post(io, [&] { checks_when_other_work_ran = counting.checks; });
  io.run_one();
  io.run_one();
  EXPECT_GE(checks_when_other_work_ran, 0);
  EXPECT_LT(checks_when_other_work_ran, 200);
  EXPECT_FALSE(status);
  // The body is worked through in the end, and answered then.
  while (!status) io.run_one();
  EXPECT_EQ(*status, 200u);
  EXPECT_EQ(counting.checks, kEvents);
  gateway.reset();  // before the delegate it uses
}

TEST_F(GatewayLimitsTest, ARequestAfterAMissedHeartbeatFindsTheSessionEnded) {
  auto o = options();
  o.ping_interval = 20ms;
  o.ping_timeout = 20ms;
  make_gateway(o);
  const auto sid = open();
  // The event loop is held up past the deadline: no timer has run yet when
  // the late request arrives.
  std::this_thread::sleep_for(60ms);
  http::Request request{bhttp::verb::get, url(sid), 11};
  std::optional<unsigned> status;
  gateway->handle(std::move(request), {"127.0.0.1"},
                  [&status](http::Response&& response) { status = response.result_int(); });
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 400u);
  EXPECT_EQ(gateway->session_count(), 0u);
}

// Conformance mode: the reference test server's namespaces beside "/realtime".
class GatewayReferenceTest : public GatewayPollingTest {
 protected:
  void SetUp() override {
    GatewayPollingTest::SetUp();
    auto o = GatewayOptions::reference();
    o.ping_interval = 60s;
    o.ping_timeout = 60s;
    o.connect_timeout = 60s;
    make_gateway(o);
  }
};

TEST_F(GatewayReferenceTest, SeveralNamespacesAndTheirErrorsOnOneConnection) {
  const auto sid = open();
  post(sid,
       "40\x1e"
       "40/custom,{\"token\":\"abc\"}\x1e"
       "40/random,\x1e"
       "40/realtime,{\"token\":\"nope\"}\x1e"
       "42[\"message\",{\"b\":1,\"a\":[2.5,1e-7]}]\x1e"
       "42/custom,5[\"message-with-ack\",\"x\"]");
  std::vector<std::string> packets;
  std::string body = poll(sid).body;
  for (std::size_t start = 0; start <= body.size();) {
    const auto end = std::min(body.find('\x1e', start), body.size());
    packets.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(packets.size(), 8u) << body;
  EXPECT_EQ(packets[0].rfind("40{\"sid\":\"", 0), 0u);
  EXPECT_EQ(packets[1], "42[\"auth\",{}]");
  EXPECT_EQ(packets[2].rfind("40/custom,{\"sid\":\"", 0), 0u);
  EXPECT_EQ(packets[3], "42/custom,[\"auth\",{\"token\":\"abc\"}]");
  EXPECT_EQ(packets[4], "44/random,{\"message\":\"Invalid namespace\"}");
  EXPECT_EQ(packets[5], "44/realtime,{\"message\":\"Invalid or expired token\"}");
  EXPECT_EQ(packets[6], "42[\"message-back\",{\"b\":1,\"a\":[2.5,1e-7]}]");
  EXPECT_EQ(packets[7], "43/custom,5[\"x\"]");
  // Leaving one namespace keeps the others; an event to a namespace left is an error.
  post(sid,
       "41/custom,\x1e"
       "42[\"message\",1]");
  EXPECT_EQ(poll(sid).body, "42[\"message-back\",1]");
  post(sid, "42/custom,[\"message\",1]");
  EXPECT_EQ(wait(send(bhttp::verb::get, url(sid))).status, 400u);
}

TEST_F(GatewayReferenceTest, BinaryAttachmentsBothWaysOnPolling) {
  const auto sid = open();
  post(sid, "40");
  poll(sid);
  // Attachments may arrive in later bodies than their packet.
  post(sid,
       "452-3[\"message-with-ack\",{\"_placeholder\":true,\"num\":1},{\"_placeholder\":true,"
       "\"num\":0}]\x1e"
       "bAQID");
  post(sid, "bBAUG");
  EXPECT_EQ(poll(sid).body,
            "462-3[{\"_placeholder\":true,\"num\":0},{\"_placeholder\":true,\"num\":1}]\x1e"
            "bBAUG\x1e"
            "bAQID");
  EXPECT_EQ(gateway->session_count(), 1u);
}

}  // namespace
}  // namespace ostrel::gateway
