// A room and its participants. A Room owns its Participants; a Participant
// owns its signalling connection, its two peer connections (the client's
// publisher, which the client offers, and its subscriber, which we offer) and
// the tracks it publishes. Subscriptions refer to tracks by sid.
//
// Everything here runs on the server's io thread; the peer connections post
// their events onto it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "auth/token.hpp"
#include "livekit.pb.h"
#include "rtc/peer_connection.hpp"
#include "signal/connection.hpp"

namespace ostrel::media::room {

struct RoomSettings {
  std::size_t max_participants = 100;
  std::size_t max_data_bytes = 64 * 1024;
  rtc::IceSettings ice;
  std::string node_id = "ostrel-media";
  // How long a participant whose signalling socket was lost (not closed)
  // stays in the room, with its peer connections, waiting to resume.
  std::chrono::milliseconds resume_grace{10000};
  // What is kept for it meanwhile; more than this and it leaves.
  std::size_t max_backlog_bytes = 1024 * 1024;
};

struct PublishedTrack {
  livekit::TrackInfo info;
  std::string cid;
  rtc::IncomingMedia media{};  // tee and caps once media flows
  bool flowing = false;
};

struct Participant {
  std::string sid;
  auth::Claims claims;
  std::int64_t joined_at_ms = 0;
  std::uint32_t version = 0;
  bool auto_subscribe = true;
  std::shared_ptr<signal::Connection> connection;
  // Set while the signalling socket is lost and the session waits to be
  // resumed; what would have been sent waits in the backlog.
  std::unique_ptr<boost::asio::steady_timer> grace;
  std::deque<std::shared_ptr<const std::string>> backlog;
  std::size_t backlog_bytes = 0;
  std::uint32_t losses = 0;  // tells a stale grace timer from the current one
  std::unique_ptr<rtc::PeerConnection> publisher;
  std::unique_ptr<rtc::PeerConnection> subscriber;
  std::map<std::string, livekit::TrackInfo> pending;  // by client track id, until media flows
  std::map<std::string, PublishedTrack> tracks;       // by track sid
  std::map<std::string, int> subscriptions;           // publisher track sid -> forward handle
  // Tracks the server API unsubscribed it from: automatic subscription skips them.
  std::set<std::string> held_back;
  // The subscriber connection has at most one offer out; changes meanwhile
  // wait for its answer.
  bool offer_out = false;
  bool offer_again = false;
  std::uint32_t offer_id = 0;            // of our last subscriber offer
  std::uint32_t publisher_offer_id = 0;  // of the client's last offer, echoed in our answer
  bool speaking = false;
  std::int64_t last_loud_ms = 0;
};

// A leave that asks the client to join afresh, as a new participant, rather
// than to resume a session that cannot go on.
livekit::SignalResponse join_afresh_request();

class Room {
 public:
  // `on_event` hears the room's participant and track events, in webhook form.
  Room(boost::asio::io_context& io, std::string name, const RoomSettings& settings,
       std::function<void(const std::string& room)> on_empty,
       std::function<void(livekit::WebhookEvent)> on_event = {});
  ~Room();

  const std::string& name() const { return name_; }
  const std::string& sid() const { return sid_; }
  std::size_t size() const { return participants_.size(); }
  bool full() const { return participants_.size() >= settings_.max_participants; }

  void join(std::shared_ptr<signal::Connection> connection, auth::Claims claims,
            bool auto_subscribe);
  // Carries the session `sid` of `identity` on over a new signalling socket,
  // with the same peer connections; false when there is no such session.
  bool resume(std::shared_ptr<signal::Connection> connection, const std::string& identity,
              const std::string& sid);
  // Removes a participant, telling the client why when it is still there.
  void remove(const std::string& identity, livekit::DisconnectReason reason);
  // Removes everybody, telling each client why.
  void close(livekit::DisconnectReason reason);
  // Mutes a published track as if the publisher had; false when not found.
  bool mute_track(const std::string& identity, const std::string& track_sid, bool muted);
  // Stops or resumes forwarding these tracks to the participant; a track
  // stopped this way stays stopped until resumed. False when not in the room.
  bool update_subscriptions(const std::string& identity, const std::vector<std::string>& track_sids,
                            bool subscribe);
  // Replaces what the participant may publish and send. A published track
  // whose source is no longer allowed is muted for everybody, its packets
  // stop at the server and its publisher cannot unmute it; once the right
  // comes back the publisher may unmute it again. False when not in the room.
  bool update_permission(const std::string& identity,
                         const livekit::ParticipantPermission& permission);

  livekit::Room info() const;
  std::vector<livekit::ParticipantInfo> participants() const;
  const livekit::ParticipantInfo* find(const std::string& identity,
                                       livekit::ParticipantInfo& out) const;

 private:
  void attach(Participant& p, std::shared_ptr<signal::Connection> connection);
  void signal_lost(const std::string& sid);
  void handle(Participant& p, std::string_view message);
  void handle_sync(Participant& p, const livekit::SyncState& sync);
  void handle_offer(Participant& p, const livekit::SessionDescription& offer);
  void handle_add_track(Participant& p, const livekit::AddTrackRequest& request);
  void handle_mute(Participant& p, const std::string& track_sid, bool muted);
  void handle_media(Participant& p, rtc::IncomingMedia media);
  void handle_data(Participant& p, const std::string& label, const std::string& bytes);
  void unpublish(Participant& p, const std::string& track_sid);
  void subscribe(Participant& subscriber, const Participant& publisher,
                 const PublishedTrack& track);
  // Whether the publisher's grant still allows this track's source.
  static bool allowed(const Participant& publisher, const PublishedTrack& track);
  // Holds or releases every forward of the track: held while its publisher
  // may not send it or while the subscriber asked not to receive it.
  void refresh_holds(const Participant& publisher, const PublishedTrack& track);
  void negotiate(Participant& p);
  void create_connections(Participant& p);
  void leave(const std::string& sid, livekit::DisconnectReason reason, bool tell_client);
  // A connection of the participant cannot be mended: the client is told to
  // join afresh (a resume would keep that connection), and leaves meanwhile.
  void restart(const std::string& sid);

  livekit::ParticipantInfo info(const Participant& p) const;
  void send(Participant& p, const livekit::SignalResponse& response);
  void send(Participant& p, std::shared_ptr<const std::string> frame);
  void fill_server_info(livekit::ServerInfo& server) const;
  void broadcast_update(const Participant& changed);
  void measure_speakers();
  void notify(const char* event, const livekit::ParticipantInfo* participant = nullptr,
              const livekit::TrackInfo* track = nullptr);

  boost::asio::io_context& io_;
  std::string name_;
  std::string sid_;
  std::int64_t created_ms_;
  RoomSettings settings_;
  std::function<void(const std::string&)> on_empty_;
  std::function<void(livekit::WebhookEvent)> on_event_;
  std::unique_ptr<rtc::Pipeline> pipeline_;
  std::map<std::string, std::unique_ptr<Participant>> participants_;  // by sid
  boost::asio::steady_timer speaker_timer_;
  // Timer handlers that may run after the room is gone hold this weakly.
  std::shared_ptr<int> alive_ = std::make_shared<int>();
};

// Random ids in the form the client expects ("PA_…", "TR_…", "RM_…").
std::string make_sid(std::string_view prefix);
std::int64_t now_ms();

}  // namespace ostrel::media::room
