/*
 * Runs one participant against a LiveKit-protocol server over a SignalClient WebSocket carrying
 * protobuf SignalRequest and SignalResponse messages. start connects with the token. The server's
 * join response triggers on_join, which builds the publisher and subscriber Peers, announces the
 * audio track with AddTrack and offers it. handle dispatches each server message: the answer goes
 * to the publisher, offers to the subscriber, whose answer goes back, and trickled candidates to
 * whichever peer the target names. Candidates travel both ways as JSON text inside the protobuf.
 */
#include "livekit_participant.hpp"

#include <nlohmann/json.hpp>

#include "livekit.pb.h"

namespace ostrel::media::load {
namespace {

// webrtcbin writes the stream and track only into a=ssrc lines; the server,
// like the client protocol, reads the media-level a=msid.
std::string with_msid(std::string sdp, const std::string& stream, const std::string& track) {
  // Finds the first audio media section and the a=mid line after it; if either is absent the
  // description goes back unchanged.
  const auto m = sdp.find("\nm=audio");
  if (m == std::string::npos) return sdp;
  const auto mid = sdp.find("\na=mid:", m);
  if (mid == std::string::npos) return sdp;
  const auto end = sdp.find('\n', mid + 1);
  // The new line goes right after the a=mid line: for identity load-0, "a=mid:0\r\n" is followed
  // by "a=msid:load-load-0 TR_load_load-0\r\n".
  sdp.insert(end + 1, "a=msid:" + stream + " " + track + "\r\n");
  return sdp;
}

}  // namespace

LiveKitParticipant::LiveKitParticipant(boost::asio::io_context& io, GstElement* pipeline,
                                       GstElement* opus_tee, Settings settings,
                                       std::function<void(std::string)> on_error)
    : io_(io),
      pipeline_(pipeline),
      opus_tee_(opus_tee),
      settings_(std::move(settings)),
      on_error_(std::move(on_error)),
      track_cid_("TR_load_" + settings_.identity) {}

void LiveKitParticipant::start() {
  times_.started = Clock::now();
  signal_ = std::make_shared<SignalClient>(
      io_, SignalClient::Events{
               .on_open = {},
               .on_message = [this](std::string bytes) { handle(bytes); },
               .on_closed =
                   [this](std::string reason) {
                     // A closed signalling socket is reported through on_lost, when one is set,
                     // rather than through on_error_.
                     if (on_lost) on_lost(settings_.identity + ": signalling closed: " + reason);
                   },
           });
  signal_->connect(settings_.host, settings_.port,
                   "/rtc?access_token=" + settings_.token +
                       "&auto_subscribe=1&sdk=cpp&version=0.1.0&protocol=16");
}

void LiveKitParticipant::leave() {
  // Before start there is no socket, so there is nothing to send.
  if (!signal_) return;
  livekit::SignalRequest request;
  request.mutable_leave()->set_reason(livekit::CLIENT_INITIATED);
  // The leave request is queued before the close, so the server is told the client is leaving.
  signal_->send(request.SerializeAsString());
  signal_->close();
}

std::vector<std::shared_ptr<ReceivedTrack>> LiveKitParticipant::received() const {
  return subscriber_ ? subscriber_->received() : std::vector<std::shared_ptr<ReceivedTrack>>{};
}

void LiveKitParticipant::trickle(bool to_subscriber, unsigned mline, const std::string& candidate) {
  livekit::SignalRequest request;
  request.mutable_trickle()->set_candidateinit(
      nlohmann::json{{"candidate", candidate}, {"sdpMLineIndex", mline}}.dump());
  request.mutable_trickle()->set_target(to_subscriber ? livekit::SUBSCRIBER : livekit::PUBLISHER);
  signal_->send(request.SerializeAsString());
}

void LiveKitParticipant::on_join() {
  times_.joined = Clock::now();
  const auto failed = [this](const char* which) {
    return [this, which](std::string reason) {
      on_error_(settings_.identity + ": " + which + ": " + reason);
    };
  };
  Peer::Events publisher;
  publisher.on_description = [this](std::string, std::string sdp) {
    livekit::SignalRequest request;
    request.mutable_offer()->set_type("offer");
    request.mutable_offer()->set_sdp(with_msid(sdp, "load-" + settings_.identity, track_cid_));
    // Every publisher offer carries id 1.
    request.mutable_offer()->set_id(1);
    signal_->send(request.SerializeAsString());
  };
  publisher.on_candidate = [this](unsigned mline, std::string c) { trickle(false, mline, c); };
  // Here connected means the publisher Peer's own connection is up, unlike the Janus participant,
  // which waits for the server's word.
  publisher.on_connected = [this] { mark_connected(); };
  publisher.on_failed = failed("publisher");
  publisher_ = std::make_unique<Peer>(pipeline_, io_.get_executor(), publisher);

  Peer::Events subscriber;
  subscriber.on_description = [this](std::string, std::string sdp) {
    livekit::SignalRequest request;
    request.mutable_answer()->set_type("answer");
    // The subscriber only answers: its description is the reply to the server's offer applied in
    // handle.
    request.mutable_answer()->set_sdp(sdp);
    signal_->send(request.SerializeAsString());
  };
  subscriber.on_candidate = [this](unsigned mline, std::string c) { trickle(true, mline, c); };
  subscriber.on_track = [this] { mark_track(); };
  subscriber.on_failed = failed("subscriber");
  subscriber_ = std::make_unique<Peer>(pipeline_, io_.get_executor(), subscriber);

  // Announce the track, then offer it, as the client does.
  livekit::SignalRequest add;
  add.mutable_add_track()->set_cid(track_cid_);
  add.mutable_add_track()->set_name("microphone");
  add.mutable_add_track()->set_type(livekit::AUDIO);
  add.mutable_add_track()->set_source(livekit::MICROPHONE);
  signal_->send(add.SerializeAsString());
  // The audio branch and the offer follow the queued AddTrack, so the server learns the cid before
  // the offer that names it.
  publisher_->add_audio_source(opus_tee_, settings_.ssrc, "load-" + settings_.identity);
  publisher_->create_offer();
}

void LiveKitParticipant::handle(const std::string& bytes) {
  livekit::SignalResponse response;
  // A message that fails to parse is reported and dropped; the connection stays open.
  if (!response.ParseFromString(bytes)) {
    on_error_(settings_.identity + ": the server sent a malformed message");
    return;
  }
  switch (response.message_case()) {
    case livekit::SignalResponse::kJoin:
      on_join();
      break;
    case livekit::SignalResponse::kAnswer:
      if (publisher_) publisher_->apply_answer(response.answer().sdp());
      break;
    case livekit::SignalResponse::kOffer:
      if (subscriber_) subscriber_->apply_offer(response.offer().sdp());
      break;
    case livekit::SignalResponse::kTrickle: {
      // Parses without exceptions: bad JSON gives a discarded value, which the object check
      // rejects.
      const auto init = nlohmann::json::parse(response.trickle().candidateinit(), nullptr, false);
      if (!init.is_object() || !init.contains("candidate")) break;
      const unsigned mline = init.value("sdpMLineIndex", 0u);
      const std::string candidate = init["candidate"].get<std::string>();
      // Any target other than SUBSCRIBER goes to the publisher; the peers exist only after join,
      // so candidates before it are dropped.
      auto& peer = response.trickle().target() == livekit::SUBSCRIBER ? subscriber_ : publisher_;
      if (peer) peer->add_candidate(mline, candidate);
      break;
    }
    case livekit::SignalResponse::kLeave:
      // A leave from the server counts as a lost participant.
      if (on_lost) on_lost(settings_.identity + ": the server asked to leave");
      break;
    default:
      break;
  }
}

}  // namespace ostrel::media::load
