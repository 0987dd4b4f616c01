/*
 * Drives one participant through Janus's video-room plugin over a JanusSession. start opens the
 * session, attaches a publisher handle and joins as publisher. The "joined" event creates the
 * publishing Peer, whose offer goes out as a "publish" request, and Janus's answer returns as an
 * event. Janus's "webrtcup" marks the participant connected, after which subscribe attaches a
 * second handle, joins it as subscriber to the given feeds and answers Janus's offer with a
 * "start" request. handle_event routes the events of both handles by comparing the handle with
 * publisher_handle_.
 */
#include "janus_participant.hpp"

namespace ostrel::media::load {

using nlohmann::json;

namespace {

// Janus puts its candidates into its descriptions rather than trickling them;
// webrtcbin takes them one by one. Each is given with its m-line's index.
void add_sdp_candidates(Peer& peer, const std::string& sdp) {
  // Counts the m= lines seen so far, so it holds the 0-based index of the current media section;
  // it stays -1 over the session-level part, where candidates are skipped.
  int mline = -1;
  std::size_t start = 0;
  while (start < sdp.size()) {
    std::size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    // Splits on LF and drops a trailing CR, so both CRLF and bare-LF descriptions parse; the last
    // line may lack a newline.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("m=", 0) == 0) ++mline;
    if (line.rfind("a=candidate:", 0) == 0 && mline >= 0) {
      // Strips the "a=" prefix: "a=candidate:1 1 udp ..." under the first m= line becomes
      // add_candidate(0, "candidate:1 1 udp ...").
      peer.add_candidate(static_cast<unsigned>(mline), line.substr(2));
    }
    start = end + 1;
  }
}

}  // namespace

JanusParticipant::JanusParticipant(boost::asio::io_context& io, GstElement* pipeline,
                                   GstElement* opus_tee, std::string host, unsigned short port,
                                   std::uint64_t room, std::string identity, std::uint32_t ssrc,
                                   std::string ice_address,
                                   std::function<void(std::string)> on_error)
    : io_(io),
      pipeline_(pipeline),
      opus_tee_(opus_tee),
      room_(room),
      identity_(std::move(identity)),
      ssrc_(ssrc),
      ice_address_(std::move(ice_address)),
      on_error_(std::move(on_error)),
      session_(std::make_shared<JanusSession>(io, std::move(host), port, on_error_)) {}

// handle is taken by reference, so the candidate callback reads the member's value when it fires,
// not when the events are built; which only labels failure messages.
Peer::Events JanusParticipant::peer_events(std::uint64_t& handle, const char* which) {
  Peer::Events events;
  events.on_candidate = [this, &handle](unsigned mline, std::string c) {
    trickle(handle, mline, c);
  };
  events.on_failed = [this, which](std::string reason) {
    on_error_(identity_ + ": " + which + ": " + reason);
  };
  return events;
}

void JanusParticipant::trickle(std::uint64_t handle, unsigned mline, const std::string& candidate) {
  // No reply callback is passed, so Janus's acknowledgement of each trickle is ignored.
  session_->send(handle, {{"janus", "trickle"},
                          {"candidate", {{"candidate", candidate}, {"sdpMLineIndex", mline}}}});
}

void JanusParticipant::start() {
  times_.started = Clock::now();
  // Each step runs in the previous one's callback: the session must exist before attach, and the
  // handle before the join; the event handler is registered before the join is sent so the join's
  // events find it.
  session_->open([this] {
    session_->attach("janus.plugin.videoroom", [this](std::uint64_t handle) {
      publisher_handle_ = handle;
      session_->on_event(handle, [this, handle](const json& e) { handle_event(handle, e); });
      session_->send(handle, {{"janus", "message"},
                              {"body",
                               {{"request", "join"},
                                {"ptype", "publisher"},
                                {"room", room_},
                                {"display", identity_}}}});
    });
  });
}

void JanusParticipant::subscribe(const std::vector<std::uint64_t>& feeds) {
  session_->attach("janus.plugin.videoroom", [this, feeds](std::uint64_t handle) {
    subscriber_handle_ = handle;
    session_->on_event(handle, [this, handle](const json& e) { handle_event(handle, e); });
    // The subscriber's events read subscriber_handle_, which is set just above.
    Peer::Events events = peer_events(subscriber_handle_, "subscriber");
    events.on_description = [this](std::string type, std::string sdp) {
      session_->send(subscriber_handle_, {{"janus", "message"},
                                          {"body", {{"request", "start"}}},
                                          {"jsep", {{"type", type}, {"sdp", sdp}}}});
    };
    events.on_track = [this] { mark_track(); };
    // The subscriber Peer exists before the join goes out, so the offer Janus sends in reply has a
    // peer to land on in handle_event.
    subscriber_ = std::make_unique<Peer>(pipeline_, io_.get_executor(), events, ice_address_);
    json streams = json::array();
    for (const auto feed : feeds) streams.push_back({{"feed", feed}});
    session_->send(
        handle,
        {{"janus", "message"},
         {"body",
          {{"request", "join"}, {"ptype", "subscriber"}, {"room", room_}, {"streams", streams}}}});
  });
}

void JanusParticipant::handle_event(std::uint64_t handle, const json& event) {
  const std::string kind = event.value("janus", "");
  // Any handle other than the publisher's is taken as the subscriber's; either pointer may still
  // be null while its Peer has not been made.
  Peer* peer = handle == publisher_handle_ ? publisher_.get() : subscriber_.get();
  if (kind == "trickle") {
    const auto& candidate = event["candidate"];
    if (peer != nullptr && candidate.contains("candidate")) {
      peer->add_candidate(candidate.value("sdpMLineIndex", 0u),
                          candidate["candidate"].get<std::string>());
    }
    return;
  }
  // Janus's own word that the publisher is up: only then is its feed subscribable.
  if (kind == "webrtcup" && handle == publisher_handle_) return mark_connected();
  if (kind != "event") return;
  // Only plugin events carry plugindata; an error there is reported and ends handling of the
  // event.
  const auto data = event["plugindata"]["data"];
  if (data.contains("error")) {
    on_error_(identity_ + ": janus: " + data["error"].get<std::string>());
    return;
  }
  if (handle == publisher_handle_ && data.value("videoroom", "") == "joined") {
    times_.joined = Clock::now();
    // The publisher's id in the room is its feed, which the other participants list when they
    // subscribe.
    feed_ = data["id"].get<std::uint64_t>();
    Peer::Events events = peer_events(publisher_handle_, "publisher");
    events.on_description = [this](std::string type, std::string sdp) {
      session_->send(publisher_handle_, {{"janus", "message"},
                                         {"body", {{"request", "publish"}}},
                                         {"jsep", {{"type", type}, {"sdp", sdp}}}});
    };
    publisher_ = std::make_unique<Peer>(pipeline_, io_.get_executor(), events, ice_address_);
    publisher_->add_audio_source(opus_tee_, ssrc_, "load-" + identity_);
    publisher_->create_offer();
    return;
  }
  // What remains matters only when it carries a description: Janus's answer to the publisher's
  // offer, or Janus's offer to the subscriber, whose on_description then sends the reply with
  // "start".
  if (!event.contains("jsep") || peer == nullptr) return;
  const auto& jsep = event["jsep"];
  const std::string sdp = jsep["sdp"].get<std::string>();
  if (jsep.value("type", "") == "answer") {
    peer->apply_answer(sdp);
  } else if (jsep.value("type", "") == "offer") {
    peer->apply_offer(sdp);
  }
  // Candidates are added after the description, so the peer already has the remote m-lines they
  // refer to.
  add_sdp_candidates(*peer, sdp);
}

// Only the session is closed; the Peers remain until the participant is destroyed.
void JanusParticipant::leave() { session_->close(); }

std::vector<std::shared_ptr<ReceivedTrack>> JanusParticipant::received() const {
  return subscriber_ ? subscriber_->received() : std::vector<std::shared_ptr<ReceivedTrack>>{};
}

}  // namespace ostrel::media::load
