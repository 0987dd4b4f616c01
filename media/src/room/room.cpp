/*
 * Runs one media room: the participants, keyed by sid, each with a signalling connection and with
 * publisher and subscriber peer connections on the room's shared pipeline. Signal messages reach
 * `handle` through `attach`. A published track moves from `handle_add_track`, which keeps it
 * pending under the client's cid, to `handle_media`, which stores it and subscribes the other
 * participants; each subscription change goes through `negotiate`, which keeps at most one
 * subscriber offer outstanding. While a socket is lost, `send` buffers frames until `resume`
 * replays them or the grace timer calls `leave`. `leave` removes a participant's subscriptions,
 * tells the others, and destroys it in a posted task. Callbacks capture a sid and look it up
 * again, and posted work checks the weak `alive_` pointer, because the participant or the room may
 * already be gone.
 */
#include "room/room.hpp"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

namespace ostrel::media::room {
namespace {

using livekit::SignalResponse;
// Each tick resets the meters, so one reading covers one 250 ms window.
constexpr auto kSpeakerInterval = std::chrono::milliseconds(250);
// Example: last loud at t = 1000 ms keeps the participant speaking through ticks before 2200 ms;
// the tick at 2250 reports it silent.
constexpr std::int64_t kSpeakingHangoverMs = 1200;
constexpr const char* kServerVersion = "1.9.0";
// The signalling protocol version this server answers with; no single peer
// connection mode, so the client uses a publisher and a subscriber connection.
constexpr int kProtocol = 16;

// Maps the protobuf source to the names grants use. Any other source becomes "unknown", which
// passes may_publish_source only with an empty list or one naming "unknown".
const char* source_name(livekit::TrackSource source) {
  switch (source) {
    case livekit::CAMERA:
      return "camera";
    case livekit::MICROPHONE:
      return "microphone";
    case livekit::SCREEN_SHARE:
      return "screen_share";
    case livekit::SCREEN_SHARE_AUDIO:
      return "screen_share_audio";
    default:
      return "unknown";
  }
}

// The inverse of source_name; any other name maps to UNKNOWN.
livekit::TrackSource source_of(std::string_view name) {
  if (name == "camera") return livekit::CAMERA;
  if (name == "microphone") return livekit::MICROPHONE;
  if (name == "screen_share") return livekit::SCREEN_SHARE;
  if (name == "screen_share_audio") return livekit::SCREEN_SHARE_AUDIO;
  return livekit::UNKNOWN;
}

// The client's track ids that the offer still sends: a removed track's m-line
// turns inactive or loses its msid.
std::set<std::string> sending_track_ids(std::string_view sdp) {
  // Sections are found by "\nm=", so each m-line must follow a newline, as it does after the
  // session lines of an offer.
  std::set<std::string> ids;
  std::size_t start = sdp.find("\nm=");
  while (start != std::string_view::npos) {
    const std::size_t end = sdp.find("\nm=", start + 1);
    const std::string_view section =
        sdp.substr(start, end == std::string_view::npos ? end : end - start);
    // A section counts as sending only if it says sendonly or sendrecv; recvonly and inactive
    // sections add nothing.
    const bool sends = section.find("a=sendonly") != std::string_view::npos ||
                       section.find("a=sendrecv") != std::string_view::npos;
    const std::size_t msid = section.find("\na=msid:");
    if (sends && msid != std::string_view::npos) {
      const std::size_t line_end = section.find_first_of("\r\n", msid + 1);
      // Eight is the length of "\na=msid:". The value is "<stream> <track>", and the part after
      // the space is kept: "a=msid:s1 t1" yields "t1".
      const std::string_view value = section.substr(msid + 8, line_end - msid - 8);
      const std::size_t space = value.find(' ');
      if (space != std::string_view::npos) ids.emplace(value.substr(space + 1));
    }
    start = end;
  }
  return ids;
}

}  // namespace

std::string make_sid(std::string_view prefix) {
  // The alphabet has 57 characters. sizeof minus one leaves out the terminating NUL, and
  // randombytes_uniform picks uniformly below that count, so "PA_" becomes a 15-character sid.
  static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string sid(prefix);
  for (int i = 0; i < 12; ++i) sid += kAlphabet[randombytes_uniform(sizeof(kAlphabet) - 1)];
  return sid;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Room::Room(boost::asio::io_context& io, std::string name, const RoomSettings& settings,
           std::function<void(const std::string& room)> on_empty,
           std::function<void(livekit::WebhookEvent)> on_event)
    : io_(io),
      name_(std::move(name)),
      sid_(make_sid("RM_")),
      created_ms_(now_ms()),
      settings_(settings),
      on_empty_(std::move(on_empty)),
      on_event_(std::move(on_event)),
      pipeline_(std::make_unique<rtc::Pipeline>()),
      speaker_timer_(io) {
  // Starts the self-rearming speaker loop for the life of the room.
  measure_speakers();
}

Room::~Room() {
  // Cancelled first, so the pending wait completes with an error and its handler does not call
  // back into the room.
  speaker_timer_.cancel();
  participants_.clear();
}

livekit::Room Room::info() const {
  livekit::Room room;
  room.set_sid(sid_);
  room.set_name(name_);
  room.set_max_participants(static_cast<std::uint32_t>(settings_.max_participants));
  room.set_creation_time(created_ms_ / 1000);
  room.set_creation_time_ms(created_ms_);
  room.set_num_participants(static_cast<std::uint32_t>(participants_.size()));
  std::uint32_t publishers = 0;
  // Only published (flowing) tracks count toward publishers; pending ones do not.
  for (const auto& [sid, p] : participants_) publishers += p->tracks.empty() ? 0 : 1;
  room.set_num_publishers(publishers);
  return room;
}

// State is always ACTIVE here; leave overrides it for the departure update.
livekit::ParticipantInfo Room::info(const Participant& p) const {
  livekit::ParticipantInfo info;
  info.set_sid(p.sid);
  info.set_identity(p.claims.identity);
  info.set_name(p.claims.name);
  info.set_metadata(p.claims.metadata);
  for (const auto& [key, value] : p.claims.attributes) (*info.mutable_attributes())[key] = value;
  info.set_state(livekit::ParticipantInfo::ACTIVE);
  info.set_joined_at(p.joined_at_ms / 1000);
  info.set_joined_at_ms(p.joined_at_ms);
  info.set_version(p.version);
  info.set_is_publisher(!p.tracks.empty());
  for (const auto& [sid, track] : p.tracks) *info.add_tracks() = track.info;
  auto* permission = info.mutable_permission();
  const auto& grant = p.claims.video;
  permission->set_can_subscribe(grant.can_subscribe);
  permission->set_can_publish(grant.can_publish);
  permission->set_can_publish_data(grant.can_publish_data);
  permission->set_hidden(grant.hidden);
  for (const auto& source : grant.can_publish_sources) {
    // Source names that do not map are sent as UNKNOWN.
    permission->add_can_publish_sources(source_of(source));
  }
  return info;
}

std::vector<livekit::ParticipantInfo> Room::participants() const {
  std::vector<livekit::ParticipantInfo> list;
  for (const auto& [sid, p] : participants_) list.push_back(info(*p));
  return list;
}

// Fills out with the first participant whose identity matches and returns a pointer to out, or
// nullptr if none matches.
const livekit::ParticipantInfo* Room::find(const std::string& identity,
                                           livekit::ParticipantInfo& out) const {
  for (const auto& [sid, p] : participants_) {
    if (p->claims.identity == identity) {
      out = info(*p);
      return &out;
    }
  }
  return nullptr;
}

// The room info is taken at the time of the call, so in leave it already excludes the departed
// participant.
void Room::notify(const char* event, const livekit::ParticipantInfo* participant,
                  const livekit::TrackInfo* track) {
  if (!on_event_) return;
  livekit::WebhookEvent hook;
  hook.set_event(event);
  *hook.mutable_room() = info();
  if (participant) *hook.mutable_participant() = *participant;
  if (track) *hook.mutable_track() = *track;
  on_event_(std::move(hook));
}

void Room::send(Participant& p, const SignalResponse& response) {
  send(p, std::make_shared<const std::string>(response.SerializeAsString()));
}

// Without grace, a frame goes straight to the connection, if there is one. During grace it is
// buffered up to max_backlog_bytes. Example: a limit of 1000 with 900 buffered and a 200-byte
// frame reaches 1100, clears the backlog and posts a leave.
void Room::send(Participant& p, std::shared_ptr<const std::string> frame) {
  if (!p.grace) {
    if (p.connection) p.connection->send(std::move(frame));
    return;
  }
  // backlog_bytes stays above the limit after the overflow, which marks the session as leaving
  // both here and in resume.
  if (p.backlog_bytes > settings_.max_backlog_bytes) return;  // already leaving
  p.backlog_bytes += frame->size();
  p.backlog.push_back(std::move(frame));
  if (p.backlog_bytes > settings_.max_backlog_bytes) {
    // Too much missed to catch up on: the session ends, as if the grace
    // were over. Posted, since the caller may be walking the participants.
    p.backlog.clear();
    // The weak pointer expires with the room, so a leave posted before the room is destroyed does
    // nothing.
    boost::asio::post(io_, [this, sid = p.sid, alive = std::weak_ptr<int>(alive_)] {
      if (!alive.expired()) leave(sid, livekit::SIGNAL_CLOSE, false);
    });
  }
}

void Room::fill_server_info(livekit::ServerInfo& server) const {
  server.set_edition(livekit::ServerInfo::Standard);
  server.set_version(kServerVersion);
  server.set_protocol(kProtocol);
  server.set_node_id(settings_.node_id);
}

void Room::broadcast_update(const Participant& changed) {
  SignalResponse response;
  *response.mutable_update()->add_participants() = info(changed);
  // Serialized once and shared by every recipient.
  const auto frame = std::make_shared<const std::string>(response.SerializeAsString());
  for (const auto& [sid, p] : participants_) {
    if (sid != changed.sid) send(*p, frame);
  }
}

void Room::join(std::shared_ptr<signal::Connection> connection, auth::Claims claims,
                bool auto_subscribe) {
  // A second session with the same identity replaces the first.
  for (const auto& [sid, p] : participants_) {
    if (p->claims.identity == claims.identity) {
      // The loop must stop here: leave erases this entry, so the iterator is no longer valid.
      leave(sid, livekit::DUPLICATE_IDENTITY, true);
      break;
    }
  }
  auto owned = std::make_unique<Participant>();
  Participant& p = *owned;
  p.sid = make_sid("PA_");
  p.claims = std::move(claims);
  p.joined_at_ms = now_ms();
  p.auto_subscribe = auto_subscribe;
  participants_.emplace(p.sid, std::move(owned));
  const std::string sid = p.sid;
  // Attached before the join response so that send has a connection to use.
  attach(p, std::move(connection));

  SignalResponse response;
  auto* join = response.mutable_join();
  *join->mutable_room() = info();
  *join->mutable_participant() = info(p);
  for (const auto& [other_sid, other] : participants_) {
    if (other_sid != sid) *join->add_other_participants() = info(*other);
  }
  join->set_server_version(kServerVersion);
  join->set_subscriber_primary(false);
  // Timeout and interval in seconds.
  join->set_ping_timeout(15);
  join->set_ping_interval(5);
  fill_server_info(*join->mutable_server_info());
  send(p, response);
  broadcast_update(p);
  const auto joined = info(p);
  notify("participant_joined", &joined);

  // The peer connections are made only after the client has its join response.
  create_connections(p);
  if (p.claims.video.can_subscribe && p.auto_subscribe) {
    for (const auto& [other_sid, other] : participants_) {
      if (other_sid == sid) continue;
      for (const auto& [track_sid, track] : other->tracks) {
        // Existing tracks the newcomer held back earlier are not subscribed; tracks still pending
        // have not been stored yet.
        if (track.flowing && !p.held_back.contains(track_sid)) subscribe(p, *other, track);
      }
    }
  }
  // An offer is made even when nothing was subscribed above.
  negotiate(p);
}

void Room::attach(Participant& p, std::shared_ptr<signal::Connection> connection) {
  p.connection = std::move(connection);
  // A socket that a resume has replaced may still deliver its last message
  // or its end, late (a half-open one, closed by the resume): neither
  // concerns the session any more.
  const auto current = [this, sid = p.sid, socket = p.connection.get()]() -> Participant* {
    const auto it = participants_.find(sid);
    if (it == participants_.end() || it->second->connection.get() != socket) return nullptr;
    return it->second.get();
  };
  p.connection->start({
      .on_message =
          [this, current](std::string_view message) {
            if (Participant* participant = current()) handle(*participant, message);
          },
      .on_closed =
          [this, current](signal::Ending ending, std::string_view) {
            const Participant* participant = current();
            if (participant == nullptr) return;
            const std::string sid = participant->sid;  // goes with the participant
            // A lost socket starts the grace period; any other ending leaves at once, without a
            // message to a socket that is already closed.
            if (ending == signal::Ending::Lost) return signal_lost(sid);
            leave(sid, livekit::CLIENT_INITIATED, false);
          },
  });
}

// The socket went away without a goodbye, which a network change or a
// proxy can do while the peer connections carry on: the participant stays,
// unseen by the others, for the client to resume; otherwise it leaves.
void Room::signal_lost(const std::string& sid) {
  const auto it = participants_.find(sid);
  if (it == participants_.end()) return;
  Participant& p = *it->second;
  // The loss number tells each grace handler whether it is still the current one; a later loss
  // makes earlier handlers stale.
  const std::uint32_t loss = ++p.losses;
  // Replacing the timer destroys any previous one, which cancels its wait.
  p.grace = std::make_unique<boost::asio::steady_timer>(io_, settings_.resume_grace);
  p.grace->async_wait(
      [this, sid, loss, alive = std::weak_ptr<int>(alive_)](const boost::system::error_code& ec) {
        if (ec || alive.expired()) return;
        const auto found = participants_.find(sid);
        // Nothing is done if the participant left, resumed (grace cleared), or lost the socket
        // again since.
        if (found == participants_.end() || !found->second->grace || found->second->losses != loss)
          return;
        leave(sid, livekit::SIGNAL_CLOSE, false);
      });
}

bool Room::resume(std::shared_ptr<signal::Connection> connection, const std::string& identity,
                  const std::string& sid) {
  const auto it = participants_.find(sid);
  // A resume fails for an unknown sid, a different identity, or a session that overflowed its
  // backlog.
  if (it == participants_.end() || it->second->claims.identity != identity) return false;
  Participant& p = *it->second;
  if (p.backlog_bytes > settings_.max_backlog_bytes) return false;  // leaving
  // A socket still held here is half-open: the client has already given it up.
  if (p.connection) p.connection->close();
  // Destroying the grace timer cancels its wait, and with grace cleared, send goes straight to the
  // new socket.
  p.grace.reset();
  attach(p, std::move(connection));

  SignalResponse response;
  fill_server_info(*response.mutable_reconnect()->mutable_server_info());
  send(p, response);
  // Then what happened meanwhile, in order.
  auto backlog = std::move(p.backlog);
  p.backlog.clear();
  p.backlog_bytes = 0;
  for (auto& frame : backlog) send(p, std::move(frame));
  // A subscriber offer lost with the socket, or held back meanwhile, is made
  // afresh; an answer to the stale one is ignored by its id.
  if (p.offer_out) {
    // With offer_out reset, negotiate makes a new offer. Its id is one higher, so an answer to the
    // old offer fails the id check in handle.
    p.offer_out = false;
    p.offer_again = false;
    negotiate(p);
  }
  return true;
}

void Room::create_connections(Participant& p) {
  const std::string sid = p.sid;
  // Wraps a handler so that each event looks the participant up by sid and is dropped once the
  // participant has left.
  const auto with = [this, sid](auto f) {
    return [this, sid, f](auto&&... args) {
      if (const auto it = participants_.find(sid); it != participants_.end()) {
        f(*it->second, std::forward<decltype(args)>(args)...);
      }
    };
  };
  const auto trickle = [this](livekit::SignalTarget target) {
    return [this, target](Participant& p, unsigned mline, const std::string& candidate) {
      SignalResponse response;
      auto* trickle = response.mutable_trickle();
      // The client receives {"candidate": ..., "sdpMLineIndex": n}, and the target names the
      // connection it belongs to.
      trickle->set_candidateinit(
          nlohmann::json{{"candidate", candidate}, {"sdpMLineIndex", mline}}.dump());
      trickle->set_target(target);
      send(p, response);
    };
  };
  const auto failed = [](const char* which) {
    return [which](Participant& p, const std::string& reason) {
      std::cerr << "ostrel-media: " << p.claims.identity << " " << which << ": " << reason << "\n";
    };
  };

  const auto stopped = [this](Participant& p, const std::string& reason) {
    std::cerr << "ostrel-media: " << p.claims.identity << ": " << reason
              << "; asking the client to join afresh\n";
    const std::string sid = p.sid;  // p goes with the participant
    // restart asks the client to join again and then removes the participant; the copied sid
    // outlives p.
    restart(sid);
  };

  rtc::PeerConnection::Events publisher;
  publisher.on_description =
      with([this](Participant& p, const std::string&, const std::string& sdp) {
        SignalResponse response;
        auto* answer = response.mutable_answer();
        answer->set_type("answer");
        answer->set_sdp(sdp);
        // The answer carries the id of the client's offer it answers, recorded in handle_offer.
        answer->set_id(p.publisher_offer_id);
        send(p, response);
      });
  publisher.on_candidate = with(trickle(livekit::PUBLISHER));
  // Not wrapped in with: media for a participant that has already left still has to be released.
  publisher.on_media = [this, sid](rtc::IncomingMedia media) {
    const auto it = participants_.find(sid);
    if (it == participants_.end()) {
      rtc::release_media(media);
      return;
    }
    handle_media(*it->second, media);
  };
  publisher.on_data = with([this](Participant& p, const std::string& label,
                                  const std::string& bytes) { handle_data(p, label, bytes); });
  publisher.on_failed = with(failed("publisher"));
  publisher.on_stopped = with(stopped);
  p.publisher =
      std::make_unique<rtc::PeerConnection>(*pipeline_, rtc::PeerConnection::Role::Publisher,
                                            io_.get_executor(), settings_.ice, publisher);

  rtc::PeerConnection::Events subscriber;
  subscriber.on_description =
      with([this](Participant& p, const std::string&, const std::string& sdp) {
        // Made again once the client is back (see resume).
        if (p.grace) return;
        SignalResponse response;
        auto* offer = response.mutable_offer();
        offer->set_type("offer");
        offer->set_sdp(sdp);
        // Ids count up from 1 for each participant; handle drops an answer whose nonzero id is not
        // the latest.
        offer->set_id(++p.offer_id);
        send(p, response);
      });
  subscriber.on_candidate = with(trickle(livekit::SUBSCRIBER));
  subscriber.on_failed = with(failed("subscriber"));
  subscriber.on_stopped = with(stopped);
  p.subscriber =
      std::make_unique<rtc::PeerConnection>(*pipeline_, rtc::PeerConnection::Role::Subscriber,
                                            io_.get_executor(), settings_.ice, subscriber);
}

void Room::handle(Participant& p, std::string_view message) {
  livekit::SignalRequest request;
  // An unparseable message ends the session, and the client is told.
  if (!request.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    std::cerr << "ostrel-media: " << p.claims.identity << " sent a malformed message\n";
    leave(p.sid, livekit::SIGNAL_CLOSE, true);
    return;
  }
  switch (request.message_case()) {
    case livekit::SignalRequest::kOffer:
      handle_offer(p, request.offer());
      break;
    case livekit::SignalRequest::kAnswer:
      // An answer with id 0 is taken as answering the current offer. Example: with offer_id 3, ids
      // 0 and 3 are applied and id 2 is ignored.
      if (request.answer().id() != 0 && request.answer().id() != p.offer_id) break;  // stale
      p.subscriber->apply_answer(request.answer().sdp());
      p.offer_out = false;
      // Changes queued while the offer was out are covered by one new offer.
      if (p.offer_again) {
        p.offer_again = false;
        negotiate(p);
      }
      break;
    case livekit::SignalRequest::kTrickle: {
      const auto init = nlohmann::json::parse(request.trickle().candidateinit(), nullptr, false);
      // A candidate without a string "candidate" field is ignored.
      if (!init.is_object() || !init.contains("candidate") || !init["candidate"].is_string()) break;
      // A missing index reads as 0, and so does a non-unsigned one such as -1 or 1.5.
      const auto mline = init.value("sdpMLineIndex", nlohmann::json(0));
      // Any target other than SUBSCRIBER goes to the publisher connection.
      auto& pc = request.trickle().target() == livekit::SUBSCRIBER ? p.subscriber : p.publisher;
      pc->add_candidate(mline.is_number_unsigned() ? mline.get<unsigned>() : 0,
                        init["candidate"].get<std::string>());
      break;
    }
    case livekit::SignalRequest::kAddTrack:
      handle_add_track(p, request.add_track());
      break;
    case livekit::SignalRequest::kMute:
      handle_mute(p, request.mute().sid(), request.mute().muted());
      break;
    case livekit::SignalRequest::kSyncState:
      handle_sync(p, request.sync_state());
      break;
    case livekit::SignalRequest::kLeave:
      leave(p.sid, livekit::CLIENT_INITIATED, false);
      break;
    case livekit::SignalRequest::kPing: {
      SignalResponse response;
      response.set_pong(request.ping());
      send(p, response);
      break;
    }
    case livekit::SignalRequest::kPingReq: {
      SignalResponse response;
      response.mutable_pong_resp()->set_last_ping_timestamp(request.ping_req().timestamp());
      response.mutable_pong_resp()->set_timestamp(now_ms());
      send(p, response);
      break;
    }
    default:
      // Subscription settings, layers, metadata updates and the like: not
      // needed by a forwarding server that subscribes everyone to everything.
      break;
  }
}

void Room::handle_offer(Participant& p, const livekit::SessionDescription& offer) {
  // Kept so the publisher's answer can carry this id.
  p.publisher_offer_id = offer.id();
  const auto sending = sending_track_ids(offer.sdp());
  std::vector<std::string> gone;
  for (const auto& [track_sid, track] : p.tracks) {
    // cid is the client's track id, the same id the offer's msid lines carry.
    if (!sending.contains(track.cid)) gone.push_back(track_sid);
  }
  for (const auto& track_sid : gone) unpublish(p, track_sid);
  p.publisher->apply_offer(offer.sdp());
}

// After a resume the client says what it still publishes and what it does
// not want to receive; what changed while the socket was gone follows that.
void Room::handle_sync(Participant& p, const livekit::SyncState& sync) {
  // Tracks absent from the sync are unpublished; a muted state that differs goes through
  // handle_mute, which may refuse an unmute.
  std::map<std::string, bool> published;  // sid -> muted
  for (const auto& entry : sync.publish_tracks()) {
    published[entry.track().sid()] = entry.track().muted();
  }
  std::vector<std::string> gone;
  for (const auto& [track_sid, track] : p.tracks) {
    const auto found = published.find(track_sid);
    if (found == published.end()) {
      gone.push_back(track_sid);
    } else if (found->second != track.info.muted()) {
      handle_mute(p, track_sid, found->second);
    }
  }
  for (const auto& track_sid : gone) unpublish(p, track_sid);
  const auto& subscription = sync.subscription();
  // An empty list changes no subscriptions.
  if (subscription.track_sids_size() > 0) {
    update_subscriptions(p.claims.identity,
                         {subscription.track_sids().begin(), subscription.track_sids().end()},
                         subscription.subscribe());
  }
}

void Room::handle_add_track(Participant& p, const livekit::AddTrackRequest& request) {
  if (!auth::may_publish_source(p.claims.video, source_name(request.source()))) {
    // Never announced, and its media is dropped when it arrives. The client
    // learns why from the refusal that echoes its request.
    std::cerr << "ostrel-media: " << p.claims.identity << " may not publish "
              << source_name(request.source()) << "\n";
    SignalResponse response;
    auto* refused = response.mutable_request_response();
    refused->set_reason(livekit::RequestResponse::NOT_ALLOWED);
    refused->set_message(std::string("not allowed to publish ") + source_name(request.source()));
    *refused->mutable_add_track() = request;
    send(p, response);
    return;
  }
  // An empty or already pending cid is ignored without a reply, so each cid gets one
  // track_published.
  if (request.cid().empty() || p.pending.contains(request.cid())) return;
  livekit::TrackInfo track;
  track.set_sid(make_sid("TR_"));
  track.set_type(request.type());
  track.set_name(request.name());
  track.set_muted(request.muted());
  track.set_width(request.width());
  track.set_height(request.height());
  track.set_source(request.source());
  track.set_disable_dtx(request.disable_dtx());
  track.set_stereo(request.stereo());
  track.set_disable_red(request.disable_red());
  track.set_stream(request.stream());
  p.pending[request.cid()] = track;

  SignalResponse response;
  response.mutable_track_published()->set_cid(request.cid());
  *response.mutable_track_published()->mutable_track() = track;
  send(p, response);
}

void Room::handle_media(Participant& p, rtc::IncomingMedia media) {
  // Media is matched to its announcement by the client track id, which must equal the cid from
  // add_track.
  auto pending = p.pending.find(media.track_id);
  if (pending == p.pending.end()) {
    // Refused by the grant, or never announced: nobody receives it.
    rtc::release_media(media);
    return;
  }
  PublishedTrack track;
  track.info = pending->second;
  track.info.set_mime_type(media.mime_type);
  track.info.set_mid(media.mid);
  track.cid = pending->first;
  track.media = media;
  track.flowing = true;
  p.pending.erase(pending);
  const std::string track_sid = track.info.sid();
  auto& stored = p.tracks.emplace(track_sid, std::move(track)).first->second;
  // The version grows with every change broadcast about this participant, so clients can order
  // updates.
  ++p.version;
  broadcast_update(p);
  const auto publisher = info(p);
  notify("track_published", &publisher, &stored.info);
  for (const auto& [sid, other] : participants_) {
    // Skips the publisher itself, members without the subscribe right or without auto-subscribe,
    // and members that held this track back.
    if (sid == p.sid || !other->claims.video.can_subscribe || !other->auto_subscribe) continue;
    if (other->held_back.contains(track_sid)) continue;
    subscribe(*other, p, stored);
    negotiate(*other);
  }
}

void Room::subscribe(Participant& subscriber, const Participant& publisher,
                     const PublishedTrack& track) {
  const int handle =
      subscriber.subscriber->add_track(track.media, publisher.sid + "|" + track.info.sid());
  subscriber.subscriptions[track.info.sid()] = handle;
  // A track whose source the publisher may not send is still added, but held, so it can be
  // released in place later.
  if (!allowed(publisher, track)) subscriber.subscriber->hold_track(handle, true);
}

bool Room::allowed(const Participant& publisher, const PublishedTrack& track) {
  return auth::may_publish_source(publisher.claims.video, source_name(track.info.source()));
}

void Room::refresh_holds(const Participant& publisher, const PublishedTrack& track) {
  const bool silenced = !allowed(publisher, track);
  const std::string& track_sid = track.info.sid();
  for (const auto& [sid, other] : participants_) {
    const auto sub = other->subscriptions.find(track_sid);
    if (sub == other->subscriptions.end()) continue;
    // Held if the publisher lacks the right or this subscriber asked to hold it back.
    other->subscriber->hold_track(sub->second, silenced || other->held_back.contains(track_sid));
  }
}

void Room::unpublish(Participant& p, const std::string& track_sid) {
  const auto it = p.tracks.find(track_sid);
  if (it == p.tracks.end()) return;
  for (const auto& [sid, other] : participants_) {
    const auto sub = other->subscriptions.find(track_sid);
    if (sub == other->subscriptions.end()) continue;
    other->subscriber->remove_track(sub->second);
    other->subscriptions.erase(sub);
    negotiate(*other);
  }
  rtc::release_media(it->second.media);
  // Copied before the erase, for the webhook below.
  const livekit::TrackInfo track = it->second.info;
  p.tracks.erase(it);
  SignalResponse response;
  response.mutable_track_unpublished()->set_track_sid(track_sid);
  send(p, response);
  ++p.version;
  broadcast_update(p);
  const auto publisher = info(p);
  notify("track_unpublished", &publisher, &track);
}

void Room::handle_mute(Participant& p, const std::string& track_sid, bool muted) {
  if (const auto it = p.tracks.find(track_sid); it != p.tracks.end()) {
    // A refused unmute leaves the track muted, with no version bump or broadcast.
    if (!muted && !allowed(p, it->second)) {
      // Its right was taken away: the client is told to stay muted, and
      // nothing of the track is forwarded meanwhile.
      SignalResponse response;
      response.mutable_mute()->set_sid(track_sid);
      response.mutable_mute()->set_muted(true);
      send(p, response);
      return;
    }
    it->second.info.set_muted(muted);
  } else {
    // A track still pending is matched by sid, so its mute is kept until the media arrives.
    for (auto& [cid, info] : p.pending) {
      if (info.sid() == track_sid) info.set_muted(muted);
    }
  }
  // Bumped even when no track or pending entry matched.
  ++p.version;
  broadcast_update(p);
}

bool Room::mute_track(const std::string& identity, const std::string& track_sid, bool muted) {
  for (const auto& [sid, p] : participants_) {
    if (p->claims.identity != identity) continue;
    const auto it = p->tracks.find(track_sid);
    // Only published tracks of that identity can be muted; a pending track returns false.
    if (it == p->tracks.end()) return false;
    // The publisher's client mutes its own track when told to; the others
    // learn it from the participant update.
    SignalResponse response;
    response.mutable_mute()->set_sid(track_sid);
    response.mutable_mute()->set_muted(muted);
    send(*p, response);
    handle_mute(*p, track_sid, muted);
    return true;
  }
  return false;
}

bool Room::update_subscriptions(const std::string& identity,
                                const std::vector<std::string>& track_sids, bool subscribe_to) {
  Participant* target = nullptr;
  for (const auto& [sid, p] : participants_) {
    // join keeps identities unique, so at most one participant matches.
    if (p->claims.identity == identity) target = p.get();
  }
  if (target == nullptr) return false;
  bool changed = false;
  for (const auto& track_sid : track_sids) {
    // A track the member already receives is held and released in place:
    // the client does not take a track back once it was removed from its
    // session, so removing it would end that track for the member for good.
    const auto sub = target->subscriptions.find(track_sid);
    if (!subscribe_to) {
      target->held_back.insert(track_sid);
      if (sub != target->subscriptions.end()) target->subscriber->hold_track(sub->second, true);
      continue;
    }
    target->held_back.erase(track_sid);
    if (sub != target->subscriptions.end()) {
      // refresh_holds keeps the track held if the publisher's source right is gone, so a subscribe
      // request does not override that.
      for (const auto& [sid, publisher] : participants_) {
        const auto track = publisher->tracks.find(track_sid);
        if (track != publisher->tracks.end()) refresh_holds(*publisher, track->second);
      }
      continue;
    }
    // New subscriptions need the subscribe right; releasing held ones above does not.
    if (!target->claims.video.can_subscribe) continue;
    for (const auto& [sid, publisher] : participants_) {
      if (publisher.get() == target) continue;
      const auto track = publisher->tracks.find(track_sid);
      if (track == publisher->tracks.end() || !track->second.flowing) continue;
      subscribe(*target, *publisher, track->second);
      changed = true;
    }
  }
  // One negotiation covers every track added in this call.
  if (changed) negotiate(*target);
  return true;
}

bool Room::update_permission(const std::string& identity,
                             const livekit::ParticipantPermission& permission) {
  Participant* target = nullptr;
  for (const auto& [sid, p] : participants_) {
    if (p->claims.identity == identity) target = p.get();
  }
  if (target == nullptr) return false;
  // Only publish, subscribe, data, hidden and the source list change; room name and room rights
  // stay as the token gave them.
  auto& grant = target->claims.video;
  grant.can_subscribe = permission.can_subscribe();
  grant.can_publish = permission.can_publish();
  grant.can_publish_data = permission.can_publish_data();
  grant.hidden = permission.hidden();
  grant.can_publish_sources.clear();
  for (const int source : permission.can_publish_sources()) {
    // Sources without a known name are stored as "unknown".
    grant.can_publish_sources.emplace_back(source_name(static_cast<livekit::TrackSource>(source)));
  }
  for (auto& [track_sid, track] : target->tracks) {
    // Only tracks that were unmuted get the mute message; every track's holds are refreshed either
    // way.
    if (!allowed(*target, track) && !track.info.muted()) {
      track.info.set_muted(true);
      SignalResponse response;
      response.mutable_mute()->set_sid(track_sid);
      response.mutable_mute()->set_muted(true);
      send(*target, response);
    }
    refresh_holds(*target, track);
  }
  ++target->version;
  // The participant's own client learns its new rights from its own entry.
  SignalResponse update;
  *update.mutable_update()->add_participants() = info(*target);
  send(*target, update);
  broadcast_update(*target);
  return true;
}

void Room::handle_data(Participant& p, const std::string& label, const std::string& bytes) {
  // An oversized packet or a sender without the data right is dropped silently.
  if (bytes.size() > settings_.max_data_bytes || !p.claims.video.can_publish_data) return;
  livekit::DataPacket packet;
  if (!packet.ParseFromString(bytes)) return;
  // The sender is who this connection belongs to, whatever the packet says.
  packet.set_participant_identity(p.claims.identity);
  packet.set_participant_sid(p.sid);
  // Packet-level and user-level destinations are merged; if both are empty, every other
  // participant receives it.
  std::set<std::string> destinations(packet.destination_identities().begin(),
                                     packet.destination_identities().end());
  if (packet.has_user()) {
    auto* user = packet.mutable_user();
    user->set_participant_identity(p.claims.identity);
    user->set_participant_sid(p.sid);
    destinations.insert(user->destination_identities().begin(),
                        user->destination_identities().end());
  }
  // Only the "_lossy" label goes out unreliable; any other label is sent reliably.
  const bool reliable = label != "_lossy";
  const std::string frame = packet.SerializeAsString();
  for (const auto& [sid, other] : participants_) {
    if (sid == p.sid) continue;
    if (!destinations.empty() && !destinations.contains(other->claims.identity)) continue;
    // Forwarded over each receiver's subscriber connection.
    other->subscriber->send_data(reliable, frame);
  }
}

// At most one subscriber offer is outstanding. Example: three tracks added while an offer is out
// lead to one further offer once it is answered.
void Room::negotiate(Participant& p) {
  if (p.offer_out) {
    p.offer_again = true;
    return;
  }
  p.offer_out = true;
  p.subscriber->create_offer();
}

// Removes the first participant with that identity and tells its client.
void Room::remove(const std::string& identity, livekit::DisconnectReason reason) {
  for (const auto& [sid, p] : participants_) {
    if (p->claims.identity == identity) {
      leave(sid, reason, true);
      return;
    }
  }
}

void Room::close(livekit::DisconnectReason reason) {
  while (!participants_.empty()) leave(participants_.begin()->first, reason, true);
}

// Asks the client to reconnect from scratch (RECONNECT, STATE_MISMATCH) rather than resume.
SignalResponse join_afresh_request() {
  SignalResponse response;
  response.mutable_leave()->set_action(livekit::LeaveRequest::RECONNECT);
  response.mutable_leave()->set_can_reconnect(true);
  response.mutable_leave()->set_reason(livekit::STATE_MISMATCH);
  return response;
}

void Room::restart(const std::string& sid) {
  const auto it = participants_.find(sid);
  if (it == participants_.end()) return;
  // Sent before leave, which then closes without sending its own leave message.
  send(*it->second, join_afresh_request());
  leave(sid, livekit::STATE_MISMATCH, false);
}

void Room::leave(const std::string& sid, livekit::DisconnectReason reason, bool tell_client) {
  const auto it = participants_.find(sid);
  if (it == participants_.end()) return;
  std::shared_ptr<Participant> p(std::move(it->second));
  // Erased first, so the loops below and any callback they trigger no longer see the departed
  // participant.
  participants_.erase(it);

  for (const auto& [track_sid, track] : p->tracks) {
    for (const auto& [other_sid, other] : participants_) {
      const auto sub = other->subscriptions.find(track_sid);
      if (sub == other->subscriptions.end()) continue;
      other->subscriber->remove_track(sub->second);
      other->subscriptions.erase(sub);
      negotiate(*other);
    }
  }
  if (tell_client) {
    SignalResponse response;
    response.mutable_leave()->set_reason(reason);
    response.mutable_leave()->set_action(livekit::LeaveRequest::DISCONNECT);
    send(*p, response);
  }
  p->connection->close();
  // Destroying a grace timer cancels its pending wait.
  p->grace.reset();

  auto gone = info(*p);
  gone.set_state(livekit::ParticipantInfo::DISCONNECTED);
  gone.set_disconnect_reason(reason);
  // One higher than any version the others have seen, so they take this update as the newest.
  gone.set_version(p->version + 1);
  gone.clear_tracks();
  SignalResponse update;
  *update.mutable_update()->add_participants() = gone;
  const auto frame = std::make_shared<const std::string>(update.SerializeAsString());
  for (const auto& [other_sid, other] : participants_) send(*other, frame);
  // Its tracks are announced as unpublished to the webhook even though the update above lists
  // none.
  for (const auto& [track_sid, track] : p->tracks) notify("track_unpublished", &gone, &track.info);
  notify("participant_left", &gone);

  // Destroyed after this turn of the loop: the caller may be one of its handlers.
  boost::asio::post(io_, [p = std::move(p)]() mutable {
    // Media is released here, after no handler of the participant is still running.
    for (auto& [track_sid, track] : p->tracks) rtc::release_media(track.media);
    p.reset();
  });
  if (participants_.empty()) {
    // The callback and name are captured by value, so the posted task does not touch the room
    // itself.
    boost::asio::post(io_, [on_empty = on_empty_, name = name_] { on_empty(name); });
  }
}

// Active speakers from the audio-level extension: a participant speaks while
// any of its audio tracks had a loud packet in the last window, with a short
// hangover so that pauses between words do not flicker. Only changes are sent.
void Room::measure_speakers() {
  const std::int64_t now = now_ms();
  SignalResponse response;
  auto* changed = response.mutable_speakers_changed();
  for (const auto& [sid, p] : participants_) {
    float level = 0;
    for (const auto& [track_sid, track] : p->tracks) {
      const auto& meter = track.media.meter;
      if (!meter) continue;
      // exchange reads each counter and resets it for the next window.
      const auto loud_packets = meter->loud_packets.exchange(0);
      const auto loudest = meter->loudest.exchange(127);
      meter->packets.exchange(0);
      // Muted or silent tracks still have their counters reset, but they do not count as speaking.
      if (loud_packets == 0 || track.info.muted()) continue;
      p->last_loud_ms = now;
      level =
          std::max(level, static_cast<float>(std::pow(10.0, -static_cast<double>(loudest) / 20.0)));
    }
    // last_loud_ms of 0 means never loud, so a new participant starts silent.
    const bool speaking = p->last_loud_ms != 0 && now - p->last_loud_ms < kSpeakingHangoverMs;
    if (speaking == p->speaking) continue;
    p->speaking = speaking;
    auto* speaker = changed->add_speakers();
    speaker->set_sid(sid);
    // An active speaker reports at least 0.01, never 0; a silent one reports 0.
    speaker->set_level(speaking ? std::max(level, 0.01f) : 0);
    speaker->set_active(speaking);
  }
  if (changed->speakers_size() > 0) {
    const auto frame = std::make_shared<const std::string>(response.SerializeAsString());
    for (const auto& [sid, p] : participants_) send(*p, frame);
  }
  // Rearmed after the work above, so ticks are 250 ms after each pass ends.
  speaker_timer_.expires_after(kSpeakerInterval);
  speaker_timer_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) measure_speakers();
  });
}

}  // namespace ostrel::media::room
