/*
 * Connects Engine.IO sessions to namespace packets. Impl is the EngineServer owner: each session's
 * open, messages and close arrive here, are decoded, joined with their binary attachments, and
 * dispatched by namespace and type. Joining "/realtime" authenticates a token through the
 * delegate, records a Member, and adds the connection to per-user and per-channel rooms, which the
 * emit methods reach with one shared encoded packet. Counters cap anonymous sessions overall and
 * per address. Timers enforce the connect deadline, token expiry and a presence grace period.
 * Gateway forwards each public call to its shared Impl.
 */
#include "gateway/gateway.hpp"

#include <sodium.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "gateway/engine_server.hpp"
#include "gateway/engine_session.hpp"
#include "gateway/event_payloads.hpp"
#include "gateway/reference_namespace.hpp"
#include "gateway/socket_packet.hpp"
#include "gateway/websocket_frame.hpp"

namespace ostrel::gateway {

namespace asio = boost::asio;
using json = nlohmann::json;

namespace {

// This is the only namespace with members and rooms, and the only one whose channel and typing
// events are handled.
constexpr std::string_view kNamespace = "/realtime";

// 15 random bytes give 20 URL-safe base64 characters with no padding, because 15 is a multiple of
// 3. The buffer also holds the terminating nul.
std::string random_id() {
  unsigned char bytes[15];
  randombytes_buf(bytes, sizeof bytes);
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes,
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

// Truncates to whole seconds and formats in UTC as year-month-dayThh:mm:ssZ. gmtime_r is the
// reentrant POSIX form of gmtime.
std::string iso_time(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

template <typename Int>
void read_env(const char* name, Int& value) {
  const char* text = std::getenv(name);
  if (!text) return;
  Int parsed{};
  const auto* end = text + std::char_traits<char>::length(text);
  const auto result = std::from_chars(text, end, parsed);
  // A value that is unset, not wholly numeric, zero or negative keeps the default. For example,
  // "250ms" fails the end check and "0" fails parsed > 0.
  if (result.ec == std::errc{} && result.ptr == end && parsed > 0) value = parsed;
}

}  // namespace

GatewayOptions GatewayOptions::from_environment() {
  GatewayOptions options;
  // Durations are parsed as plain millisecond counts of their rep type and turned back into
  // durations after reading.
  auto ping_interval = options.ping_interval.count();
  auto ping_timeout = options.ping_timeout.count();
  auto lead = options.auth_expiring_lead.count();
  auto grace = options.presence_grace.count();
  read_env("OSTREL_GATEWAY_PING_INTERVAL_MS", ping_interval);
  read_env("OSTREL_GATEWAY_PING_TIMEOUT_MS", ping_timeout);
  read_env("OSTREL_GATEWAY_AUTH_EXPIRING_LEAD_MS", lead);
  read_env("OSTREL_GATEWAY_PRESENCE_GRACE_MS", grace);
  read_env("OSTREL_GATEWAY_MAX_PAYLOAD", options.max_payload);
  read_env("OSTREL_GATEWAY_MAX_ANONYMOUS", options.max_anonymous_sessions);
  read_env("OSTREL_GATEWAY_MAX_ANONYMOUS_PER_ADDRESS", options.max_anonymous_per_address);
  read_env("OSTREL_GATEWAY_SEND_BUFFER_LIMIT", options.member_buffer_limit);
  options.ping_interval = std::chrono::milliseconds(ping_interval);
  options.ping_timeout = std::chrono::milliseconds(ping_timeout);
  options.auth_expiring_lead = std::chrono::milliseconds(lead);
  options.presence_grace = std::chrono::milliseconds(grace);
  const char* dev = std::getenv("OSTREL_DEV");
  const char* channels = std::getenv("OSTREL_GATEWAY_TEST_CHANNELS");
  // Test channels are read only when OSTREL_DEV is exactly "1". They skip the delegate's subscribe
  // and post checks in may_subscribe and may_post.
  if (dev && std::string_view(dev) == "1" && channels) {
    std::string_view rest(channels);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto id = rest.substr(0, comma);
      // Entries that are not UUIDs are skipped, including the empty ones that doubled commas
      // produce. Kept ids are lower-cased to match the keys of the channel rooms.
      if (is_identifier(id)) options.test_channels.push_back(lower(id));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return options;
}

GatewayOptions GatewayOptions::reference() {
  GatewayOptions options;
  // The reference heartbeat of half a second, unless a test lengthens it:
  // many clients at once on a busy machine cannot answer that fast.
  std::chrono::milliseconds::rep ping_interval = 300;
  std::chrono::milliseconds::rep ping_timeout = 200;
  // The environment can still override these short defaults.
  read_env("OSTREL_GATEWAY_PING_INTERVAL_MS", ping_interval);
  read_env("OSTREL_GATEWAY_PING_TIMEOUT_MS", ping_timeout);
  options.ping_interval = std::chrono::milliseconds(ping_interval);
  options.ping_timeout = std::chrono::milliseconds(ping_timeout);
  options.max_payload = 1'000'000;
  options.connect_timeout = std::chrono::milliseconds(1000);
  options.reference_namespaces = true;
  // The reference namespaces echo whatever a client sends, up to max_payload.
  options.member_buffer_limit = 16 * options.max_payload;
  options.any_origin = true;
  return options;
}

EngineOptions GatewayOptions::engine() const {
  EngineOptions engine;
  engine.ping_interval = ping_interval;
  engine.ping_timeout = ping_timeout;
  engine.max_payload = max_payload;
  engine.upgrade_timeout = upgrade_timeout;
  engine.buffer_limit = anonymous_buffer_limit;  // raised when the session joins a namespace
  engine.any_origin = any_origin;
  return engine;
}

// Impl is shared-owned so that timers and posted tasks can hold a weak_ptr to it and do nothing
// once it is gone.
class Gateway::Impl : public EngineServer::Owner, public std::enable_shared_from_this<Impl> {
 public:
  Impl(asio::io_context& io, GatewayDelegate& delegate, GatewayOptions options)
      : io_(io),
        delegate_(delegate),
        options_(options),
        engine_(EngineServer::create(io, *this, options.engine())) {}

  // The namespace socket of a connection, once its connect was accepted.
  struct Member {
    std::string socket_id;
    std::string user_id;
    std::string session_id;
    // The token expiry from the delegate. It drives the auth:expiring warning and the auth:error
    // that ends membership.
    std::chrono::system_clock::time_point expires_at;
    // Once the warning has been sent, the next timer firing ends membership instead of warning
    // again.
    bool expiring_sent = false;
    // Lower-case channel ids, mirroring the channels_ rooms that hold this connection.
    std::set<std::string> channels;
  };

  struct Connection {
    explicit Connection(asio::io_context& io) : auth_timer(io), connect_timer(io) {}
    std::shared_ptr<EngineSession> engine;
    std::optional<Member> member;  // in "/realtime"
    // Reference namespaces joined (conformance mode): namespace -> socket id.
    std::map<std::string, std::string, std::less<>> reference_sockets;
    // A binary packet waiting for its attachments, and their size so far.
    std::optional<SocketPacket> partial;
    std::size_t partial_bytes = 0;
    asio::steady_timer auth_timer;
    asio::steady_timer connect_timer;
    std::string remote_address;  // of the request that opened the session
    // Set by on_close. From then on, find treats the connection as absent until its posted erase
    // runs.
    bool closed = false;
    bool joined = false;  // in some namespace
  };

  void handle(http::Request&& request, const http::RequestContext& context, http::Respond respond) {
    engine_->handle(std::move(request), context, std::move(respond));
  }

  void upgrade(http::beast::tcp_stream&& stream, http::Request&& request,
               const http::RequestContext& context) {
    engine_->upgrade(std::move(stream), std::move(request), context);
  }

  // EngineServer::Owner.
  bool may_open(const http::RequestContext& context) override {
    // Refuses a new session when the global anonymous count is at its cap, or when this address
    // already has max_anonymous_per_address anonymous sessions. An address missing from the map
    // counts as zero.
    const auto at_address = anonymous_by_address_.find(context.remote_address);
    return anonymous_ < options_.max_anonymous_sessions &&
           (at_address == anonymous_by_address_.end() ||
            at_address->second < options_.max_anonymous_per_address);
  }

  void on_open(EngineSession& engine, const http::RequestContext& context) override {
    auto connection = std::make_unique<Connection>(io_);
    connection->engine = engine.shared_from_this();
    connection->remote_address = context.remote_address;
    auto& opened = *connection;
    connections_.insert_or_assign(engine.sid(), std::move(connection));
    // Every new session starts anonymous: it is counted against the caps and given the connect
    // deadline.
    count_anonymous(opened, +1);
    start_connect_timer(opened);
  }

  void on_message(EngineSession& engine, std::string_view data, bool binary) override {
    auto* connection = find(engine.sid());
    if (!connection) return;
    // Binary frames are attachments of the packet held in partial. Text frames are whole packets.
    if (binary) {
      // An attachment: only ever after the packet that announced it.
      if (!connection->partial) return engine.close("parse error");
      auto& partial = *connection->partial;
      // One packet's attachments together stay within the payload limit.
      connection->partial_bytes += data.size();
      if (connection->partial_bytes > options_.max_payload) {
        return engine.close("attachments too large");
      }
      partial.buffers.emplace_back(data);
      // Waits until as many attachments have arrived as the packet announced. For example, a
      // packet announcing 2 is dispatched on the second binary frame.
      if (partial.buffers.size() < static_cast<std::size_t>(partial.attachments)) return;
      auto packet = std::move(partial);
      connection->partial.reset();
      if (!renumber_placeholders(packet)) return engine.close("parse error");
      dispatch(*connection, packet);
      return;
    }
    if (connection->partial) return engine.close("parse error");  // attachments missing
    auto packet = decode_socket_packet(data);
    if (!packet) return engine.close("parse error");
    // A binary packet is held until its attachments arrive, and its byte count restarts at zero.
    if (packet->is_binary()) {
      connection->partial = std::move(*packet);
      connection->partial_bytes = 0;
      return;
    }
    dispatch(*connection, *packet);
  }

  void on_close(EngineSession& engine, std::string_view reason) override {
    auto* connection = find(engine.sid());
    if (!connection) return;
    // Set before leave, so update_joined ignores this closing session: it neither recounts it nor
    // restarts its connect deadline.
    connection->closed = true;
    if (reason == EngineSession::kTooSlow) {
      ++slow_consumers_dropped_;
      log::warn("gateway slow consumer dropped",
                {{"userId", connection->member ? json(connection->member->user_id) : json()},
                 {"limit", options_.member_buffer_limit},
                 {"dropped", slow_consumers_dropped_}});
    }
    connection->connect_timer.cancel();
    // The client is not told, because its session is already ending.
    leave(*connection, /*tell_client=*/false);
    connection->reference_sockets.clear();
    // Because update_joined did nothing once closed was set, joined still tells whether this
    // session was counted as anonymous. Only in that case is its slot given back.
    if (!connection->joined) count_anonymous(*connection, -1);
    // Removed on a later turn: callers up the stack may still hold it.
    asio::post(io_, [weak = weak_from_this(), sid = engine.sid()] {
      if (auto self = weak.lock()) self->connections_.erase(sid);
    });
  }

  void dispatch(Connection& connection, const SocketPacket& packet) {
    auto& engine = *connection.engine;
    // "/realtime" counts as joined only after an accepted connect, so a pending or refused connect
    // does not.
    const bool in_realtime = packet.nsp == kNamespace && connection.member.has_value();
    const bool in_reference = connection.reference_sockets.contains(packet.nsp);
    switch (packet.type) {
      case SocketType::connect:
        if (in_realtime || in_reference) {
          engine.close("invalid state");  // a second connect to the same namespace
        } else if (packet.nsp == kNamespace) {
          join(connection, packet.data);
        } else if (options_.reference_namespaces && is_reference_namespace(packet.nsp)) {
          join_reference(connection, packet.nsp, packet.data);
        } else {
          // An unknown namespace gets a connect_error, but the engine session stays open.
          refuse(connection, packet.nsp, "Invalid namespace");
        }
        return;
      case SocketType::disconnect:
        if (in_realtime) {
          // The engine session stays open. Through update_joined, a connection left in no
          // namespace becomes anonymous again and gets a new connect deadline.
          leave(connection, /*tell_client=*/false);
        } else if (in_reference) {
          connection.reference_sockets.erase(packet.nsp);
          update_joined(connection);
        } else {
          engine.close("invalid state");
        }
        return;
      case SocketType::event:
      case SocketType::binary_event:
        if (in_realtime) {
          // Events of "/realtime" carry no binary data: binary ones are ignored.
          if (packet.type == SocketType::event) handle_event(engine.sid(), packet);
        } else if (in_reference) {
          // When reference_answer yields nothing, the event gets no reply.
          if (auto answer = reference_answer(packet)) send_packet(connection, *answer);
        } else {
          engine.close("invalid state");
        }
        return;
      case SocketType::ack:
      case SocketType::binary_ack:
        // The server asks for no acknowledgements: they are ignored.
        if (!in_realtime && !in_reference) engine.close("invalid state");
        return;
      case SocketType::connect_error:
        engine.close("invalid state");
        return;
    }
  }

  // Realtime.
  void emit_to_user(const std::string& user_id, std::string_view event, const json& payload) {
    const auto it = users_.find(user_id);
    if (it == users_.end()) return;
    // A user with no connection in the namespace gets nothing.
    send_to(std::vector<Connection*>(it->second.begin(), it->second.end()), event, payload);
  }

  void emit_to_users(const std::vector<std::string>& user_ids, std::string_view event,
                     const json& payload) {
    std::vector<Connection*> targets;
    for (const auto& user_id : user_ids) {
      const auto it = users_.find(user_id);
      // Users with no namespace connection are skipped. The rest share one encoding in send_to.
      if (it != users_.end()) targets.insert(targets.end(), it->second.begin(), it->second.end());
    }
    send_to(targets, event, payload);
  }

  void emit_to_channel(const std::string& channel_id, std::string_view event, const json& payload,
                       const std::optional<std::string>& except_user) {
    // Rooms are keyed by the lower-case id, so any case of the same UUID finds the same room.
    const auto it = channels_.find(lower(channel_id));
    if (it == channels_.end()) return;
    std::vector<Connection*> targets;
    targets.reserve(it->second.size());
    for (auto* connection : it->second) {
      // except_user skips every connection of that user, for example the typist's own connections.
      if (except_user && connection->member->user_id == *except_user) continue;
      targets.push_back(connection);
    }
    send_to(targets, event, payload);
  }

  bool is_online(const std::string& user_id) const {
    // A user whose last connection closed still counts as online until the grace period runs out.
    return users_.contains(user_id) || going_offline_.contains(user_id);
  }

  bool is_watching(const std::string& user_id, const std::string& channel_id) const {
    const auto it = users_.find(user_id);
    if (it == users_.end()) return false;
    const auto channel = lower(channel_id);
    for (const auto* connection : it->second) {
      if (connection->member->channels.contains(channel)) return true;
    }
    return false;
  }

  void disconnect_user(const std::string& user_id) {
    const auto it = users_.find(user_id);
    if (it == users_.end()) return;
    // The set is copied first, because leave removes each connection from the very set being
    // walked.
    const std::vector<Connection*> connections(it->second.begin(), it->second.end());
    for (auto* connection : connections) leave(*connection, /*tell_client=*/true);
  }

  void disconnect_session(const std::string& session_id) {
    std::vector<Connection*> connections;
    for (auto& [sid, connection] : connections_) {
      if (connection->member && connection->member->session_id == session_id) {
        connections.push_back(connection.get());
      }
    }
    // Connections are collected first, because leave edits the rooms. Connections that are not
    // members of "/realtime" are never collected.
    for (auto* connection : connections) leave(*connection, /*tell_client=*/true);
  }

  void unsubscribe_user(const std::string& user_id, const std::vector<std::string>& channel_ids) {
    const auto it = users_.find(user_id);
    if (it == users_.end()) return;
    // unsubscribe changes only channel rooms and the member's own set, not users_, so this
    // iteration stays valid.
    for (auto* connection : it->second) {
      for (const auto& channel_id : channel_ids) unsubscribe(*connection, lower(channel_id));
    }
  }

  void unsubscribe_all(const std::vector<std::string>& channel_ids) {
    for (const auto& channel_id : channel_ids) {
      const auto it = channels_.find(lower(channel_id));
      if (it == channels_.end()) continue;
      // Each subscriber's own record is cleared before the whole room is dropped, so both sides
      // agree without removing connections one at a time.
      for (auto* connection : it->second) connection->member->channels.erase(it->first);
      channels_.erase(it);
    }
  }

  void shutdown() {
    engine_->shutdown();
    // Destroying the grace timers in going_offline_ cancels their waits, so no offline notice
    // follows the shutdown.
    connections_.clear();
    going_offline_.clear();
  }

  std::size_t session_count() const { return engine_->session_count(); }
  std::size_t anonymous_count() const { return anonymous_; }
  std::size_t slow_consumers_dropped() const { return slow_consumers_dropped_; }

 private:
  Connection* find(const std::string& sid) {
    const auto it = connections_.find(sid);
    // Closed connections are hidden, so late callbacks and timers treat them as absent.
    if (it == connections_.end() || it->second->closed) return nullptr;
    return it->second.get();
  }

  void count_anonymous(const Connection& connection, int change) {
    // operator[] creates the address entry at zero. The entry is erased when its count returns to
    // zero, so the map holds only addresses that have anonymous sessions.
    auto& at_address = anonymous_by_address_[connection.remote_address];
    if (change > 0) {
      ++anonymous_;
      ++at_address;
    } else {
      --anonymous_;
      if (--at_address == 0) anonymous_by_address_.erase(connection.remote_address);
    }
  }

  // Follows the connection's namespaces: a session that joined one is no
  // longer anonymous, may queue more, and needs no connect deadline.
  void update_joined(Connection& connection) {
    const bool joined = connection.member || !connection.reference_sockets.empty();
    // For example, a connection that leaves "/realtime" but still holds a reference socket stays
    // joined, and nothing changes.
    if (joined == connection.joined || connection.closed) return;
    connection.joined = joined;
    if (joined) {
      count_anonymous(connection, -1);
      connection.connect_timer.cancel();
      connection.engine->set_buffer_limit(options_.member_buffer_limit);
    } else {
      count_anonymous(connection, +1);
      connection.engine->set_buffer_limit(options_.anonymous_buffer_limit);
      start_connect_timer(connection);
    }
  }

  // A session that does not join a namespace in time is closed.
  void start_connect_timer(Connection& connection) {
    // Setting a new expiry cancels any earlier wait, whose handler then returns on its error code.
    connection.connect_timer.expires_after(options_.connect_timeout);
    connection.connect_timer.async_wait(
        [weak = weak_from_this(), sid = connection.engine->sid()](boost::system::error_code ec) {
          if (ec) return;
          auto self = weak.lock();
          if (!self) return;
          // The connection is looked up again by sid, because it may have closed or joined since
          // the wait began.
          if (auto* connection = self->find(sid); connection && !connection->joined) {
            connection->engine->close("connect timeout");
          }
        });
  }

  void send_packet(Connection& connection, const SocketPacket& packet) {
    // The packet text goes first and each attachment follows as its own binary message, the order
    // in which on_message reassembles them.
    connection.engine->send_message(encode_socket_packet(packet));
    for (const auto& buffer : packet.buffers) connection.engine->send_message(buffer, true);
  }

  void refuse(Connection& connection, std::string_view nsp, std::string_view message) {
    SocketPacket packet;
    packet.type = SocketType::connect_error;
    packet.nsp = std::string(nsp);
    packet.data = PacketJson{{"message", message}};
    send_packet(connection, packet);
  }

  // A connect to a namespace of the reference test server: accepted, then
  // told its auth payload.
  void join_reference(Connection& connection, const std::string& nsp,
                      const std::optional<PacketJson>& auth) {
    // Each join gets a fresh socket id. update_joined runs before the replies, so the member
    // buffer limit already covers them.
    const auto& socket_id = connection.reference_sockets[nsp] = random_id();
    update_joined(connection);
    SocketPacket accepted;
    accepted.type = SocketType::connect;
    accepted.nsp = nsp;
    accepted.data = PacketJson{{"sid", socket_id}};
    send_packet(connection, accepted);
    send_packet(connection, reference_auth_event(nsp, auth));
  }

  void join(Connection& connection, const std::optional<PacketJson>& auth) {
    const std::string sid = connection.engine->sid();
    const PacketJson* token = nullptr;
    if (auth && auth->is_object()) {
      const auto it = auth->find("token");
      // Only a non-empty string token inside an object payload counts. Anything else is refused
      // without calling the delegate.
      if (it != auth->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
        token = &*it;
      }
    }
    if (!token) {
      refuse(connection, kNamespace, "Authentication required");
      return;
    }
    std::optional<Identity> identity;
    try {
      // A delegate that throws counts as a failed authentication.
      identity = delegate_.authenticate(token->get_ref<const std::string&>());
    } catch (const std::exception&) {
      identity.reset();
    }
    // The delegate may have ended the session meanwhile.
    auto* current = find(sid);
    // A member already present means the connection joined meanwhile, and it is left as it is.
    if (!current || current->member) return;
    // A token that has already expired is refused even if the delegate returned an identity for
    // it.
    if (!identity || identity->expires_at <= std::chrono::system_clock::now()) {
      refuse(*current, kNamespace, "Invalid or expired token");
      return;
    }
    current->member = Member{
        random_id(), identity->user_id, identity->session_id, identity->expires_at, false, {}};
    update_joined(*current);
    SocketPacket accepted;
    accepted.type = SocketType::connect;
    accepted.nsp = std::string(kNamespace);
    accepted.data = PacketJson{{"sid", current->member->socket_id}};
    send_packet(*current, accepted);
    auto& room = users_[identity->user_id];
    room.insert(current);
    // Sends auth:expiring at once if the token is already within the lead.
    schedule_auth_timer(*current);
    // Back within the grace period: still online for everybody else.
    if (room.size() == 1 && going_offline_.erase(identity->user_id) == 0) {
      notify_presence(identity->user_id, true);
    }
  }

  // Leaves the namespace: rooms, presence and the token's timer. The engine
  // session stays open, as the protocol allows a later connect on it.
  void leave(Connection& connection, bool tell_client) {
    if (!connection.member) return;
    // Membership is moved out and reset first, so everything called from here sees the connection
    // as outside the namespace.
    Member member = std::move(*connection.member);
    connection.member.reset();
    connection.auth_timer.cancel();
    if (tell_client) {
      SocketPacket packet;
      packet.type = SocketType::disconnect;
      packet.nsp = std::string(kNamespace);
      send_packet(connection, packet);
    }
    for (const auto& channel : member.channels) remove_from(channels_, channel, &connection);
    const bool last = remove_from(users_, member.user_id, &connection);
    update_joined(connection);
    // Presence ends only when the user's last connection leaves, and then only through went_away.
    if (last) went_away(member.user_id);
  }

  void went_away(const std::string& user_id) {
    // With no grace period, the user goes offline at once.
    if (options_.presence_grace.count() <= 0) return notify_presence(user_id, false);
    auto timer = std::make_unique<asio::steady_timer>(io_, options_.presence_grace);
    timer->async_wait([weak = weak_from_this(), user_id](boost::system::error_code ec) {
      auto self = weak.lock();
      // Nothing is sent if the wait was cancelled, or if join or shutdown removed the entry first.
      if (ec || !self || !self->going_offline_.erase(user_id)) return;
      self->notify_presence(user_id, false);
    });
    // Replacing an earlier timer for the same user destroys it and cancels its wait, so only the
    // newest grace period can notify.
    going_offline_.insert_or_assign(user_id, std::move(timer));
  }

  void unsubscribe(Connection& connection, const std::string& channel_id) {
    // Only a channel the connection really held is removed from the room, so a repeated
    // unsubscribe does nothing.
    if (connection.member->channels.erase(channel_id)) {
      remove_from(channels_, channel_id, &connection);
    }
  }

  // Removes a connection from a room; true when the room became empty.
  static bool remove_from(std::unordered_map<std::string, std::unordered_set<Connection*>>& rooms,
                          const std::string& key, Connection* connection) {
    const auto it = rooms.find(key);
    if (it == rooms.end()) return false;
    it->second.erase(connection);
    if (!it->second.empty()) return false;
    rooms.erase(it);
    return true;
  }

  void notify_presence(const std::string& user_id, bool online) {
    try {
      delegate_.presence_changed(user_id, online);
    } catch (const std::exception&) {
      // Presence fan-out failing must not take the connection down with it.
    }
  }

  void schedule_auth_timer(Connection& connection) {
    auto& member = *connection.member;
    const auto now = std::chrono::system_clock::now();
    // Example with a 5-minute lead and a token expiring in 10 minutes: the timer first fires after
    // 5 minutes, this check then sends the warning, and the next wait runs to expiry.
    if (!member.expiring_sent && member.expires_at - options_.auth_expiring_lead <= now) {
      member.expiring_sent = true;
      send_event(connection, "auth:expiring", json{{"expiresAt", iso_time(member.expires_at)}});
    }
    const auto at =
        member.expiring_sent ? member.expires_at : member.expires_at - options_.auth_expiring_lead;
    connection.auth_timer.expires_after(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(at - now));
    connection.auth_timer.async_wait([weak = weak_from_this(), sid = connection.engine->sid(),
                                      socket_id = member.socket_id](boost::system::error_code ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self) return;
      auto* connection = self->find(sid);
      // The socket id check ignores a timer left from an earlier membership of the same session
      // after a leave and rejoin.
      if (!connection || !connection->member || connection->member->socket_id != socket_id) return;
      if (connection->member->expiring_sent) {
        // The error event is sent before leave, while the connection is still a member.
        self->send_event(*connection, "auth:error", json{{"message", "Access token expired"}});
        self->leave(*connection, /*tell_client=*/true);
      } else {
        self->schedule_auth_timer(*connection);
      }
    });
  }

  void send_event(Connection& connection, std::string_view event, const json& payload) {
    connection.engine->send_message(encode_socket_event(kNamespace, event, payload));
  }

  void send_to(const std::vector<Connection*>& targets, std::string_view event,
               const json& payload) {
    if (targets.empty()) return;
    // Encoded and framed once; every recipient queues the same bytes.
    const auto packet = std::make_shared<const EncodedPacket>(
        encode_engine_packet(EngineType::message, encode_socket_event(kNamespace, event, payload)));
    for (auto* connection : targets) {
      // A slow client dropped earlier in this loop has left its rooms.
      if (connection->closed || !connection->member) continue;
      connection->engine->send_encoded(packet);
    }
  }

  bool may_subscribe(const std::string& user_id, const std::string& channel_id) {
    // A listed test channel skips the delegate. A delegate that throws denies the subscription.
    if (std::find(options_.test_channels.begin(), options_.test_channels.end(), channel_id) !=
        options_.test_channels.end()) {
      return true;
    }
    try {
      return delegate_.can_subscribe(user_id, channel_id);
    } catch (const std::exception&) {
      return false;
    }
  }

  bool may_post(const std::string& user_id, const std::string& channel_id) {
    // A listed test channel skips the delegate. A delegate that throws denies the post.
    if (std::find(options_.test_channels.begin(), options_.test_channels.end(), channel_id) !=
        options_.test_channels.end()) {
      return true;
    }
    try {
      return delegate_.can_post(user_id, channel_id);
    } catch (const std::exception&) {
      return false;
    }
  }

  void handle_event(const std::string& sid, const SocketPacket& packet) {
    if (!packet.data || !packet.data->front().is_string()) return;
    const auto& name = packet.data->front().get_ref<const std::string&>();
    // The event name is the first item of the data array. The payload is the second item, or null
    // when there is none.
    const PacketJson payload = packet.data->size() > 1 ? (*packet.data)[1] : PacketJson();
    if (name == "channel:subscribe") {
      const auto request = parse_channel_request(payload);
      // A repeated subscription costs no second look-up.
      if (!request || find(sid)->member->channels.contains(request->channel_id)) return;
      // The user id is copied because may_subscribe calls the delegate, which may end or change
      // the session. The connection is then looked up again and must still belong to the same
      // user.
      std::string user_id = find(sid)->member->user_id;
      const bool allowed = may_subscribe(user_id, request->channel_id);
      auto* connection = find(sid);
      if (!allowed || !connection || !connection->member ||
          connection->member->user_id != user_id) {
        return;
      }
      connection->member->channels.insert(request->channel_id);
      channels_[request->channel_id].insert(connection);
    } else if (name == "channel:unsubscribe") {
      const auto request = parse_channel_request(payload);
      if (request) unsubscribe(*find(sid), request->channel_id);
    } else if (name == "typing:set") {
      const auto request = parse_typing_request(payload);
      if (!request) return;
      const auto user_id = find(sid)->member->user_id;
      // Typing is shown only where the user may post now (not while timed out).
      // A client resends events queued while it was away before it subscribes
      // again, so stopping counts without a subscription where it may read.
      const bool allowed = request->active
                               ? may_post(user_id, request->channel_id)
                               : find(sid)->member->channels.contains(request->channel_id) ||
                                     may_subscribe(user_id, request->channel_id);
      // The session is looked up again after the delegate calls. If it ended, nothing is
      // broadcast.
      if (!allowed || !find(sid)) return;
      // Passing user_id as except_user keeps the typist's own connections from getting the event.
      emit_to_channel(
          request->channel_id, "typing:changed",
          json{
              {"channelId", request->channel_id}, {"userId", user_id}, {"active", request->active}},
          user_id);
    }
    // Other events are not part of the protocol: ignored.
  }

  asio::io_context& io_;
  GatewayDelegate& delegate_;
  const GatewayOptions options_;
  std::shared_ptr<EngineServer> engine_;
  // Owns every Connection. Rooms hold raw pointers, which stay valid because on_close removes a
  // connection from its rooms before its posted erase runs.
  std::unordered_map<std::string, std::unique_ptr<Connection>> connections_;
  std::size_t anonymous_ = 0;  // open sessions in no namespace
  std::size_t slow_consumers_dropped_ = 0;
  // Anonymous sessions per remote address, checked against max_anonymous_per_address in may_open.
  std::unordered_map<std::string, std::size_t> anonymous_by_address_;
  // Rooms: a user's namespace connections, and a channel's subscribers.
  std::unordered_map<std::string, std::unordered_set<Connection*>> users_;
  std::unordered_map<std::string, std::unordered_set<Connection*>> channels_;
  // Users whose last connection closed, until the grace period runs out.
  std::unordered_map<std::string, std::unique_ptr<asio::steady_timer>> going_offline_;
};

Gateway::Gateway(asio::io_context& io, GatewayDelegate& delegate, GatewayOptions options) {
  // libsodium must be initialised before random_id draws any bytes, so a failure here stops
  // construction.
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  impl_ = std::make_shared<Impl>(io, delegate, options);
}

// Timers and posted tasks hold only weak references to Impl, so any that run after this find it
// gone.
Gateway::~Gateway() { impl_->shutdown(); }

void Gateway::handle(http::Request&& request, const http::RequestContext& context,
                     http::Respond respond) {
  impl_->handle(std::move(request), context, std::move(respond));
}

void Gateway::upgrade(http::beast::tcp_stream&& stream, http::Request&& request,
                      const http::RequestContext& context) {
  impl_->upgrade(std::move(stream), std::move(request), context);
}

void Gateway::emit_to_user(const std::string& user_id, std::string_view event,
                           const json& payload) {
  impl_->emit_to_user(user_id, event, payload);
}

void Gateway::emit_to_channel(const std::string& channel_id, std::string_view event,
                              const json& payload, const std::optional<std::string>& except_user) {
  impl_->emit_to_channel(channel_id, event, payload, except_user);
}

bool Gateway::is_online(const std::string& user_id) const { return impl_->is_online(user_id); }

bool Gateway::is_watching(const std::string& user_id, const std::string& channel_id) const {
  return impl_->is_watching(user_id, channel_id);
}

void Gateway::disconnect_user(const std::string& user_id) { impl_->disconnect_user(user_id); }

void Gateway::disconnect_session(const std::string& session_id) {
  impl_->disconnect_session(session_id);
}

void Gateway::unsubscribe_user(const std::string& user_id,
                               const std::vector<std::string>& channel_ids) {
  impl_->unsubscribe_user(user_id, channel_ids);
}

void Gateway::unsubscribe_all(const std::vector<std::string>& channel_ids) {
  impl_->unsubscribe_all(channel_ids);
}

void Gateway::shutdown() { impl_->shutdown(); }

std::size_t Gateway::session_count() const { return impl_->session_count(); }

std::size_t Gateway::anonymous_count() const { return impl_->anonymous_count(); }

std::size_t Gateway::slow_consumers_dropped() const { return impl_->slow_consumers_dropped(); }

void Gateway::emit_to_users(const std::vector<std::string>& user_ids, std::string_view event,
                            const nlohmann::json& payload) {
  impl_->emit_to_users(user_ids, event, payload);
}

}  // namespace ostrel::gateway
