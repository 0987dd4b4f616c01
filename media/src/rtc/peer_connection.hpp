// One WebRTC peer connection on GStreamer's webrtcbin inside a room's
// pipeline. webrtcbin does ICE, DTLS-SRTP and SCTP; this class only drives
// negotiation and links RTP through without decoding it.
//
// Threads: webrtcbin calls back on its own threads. Every event is posted to
// the io executor given at creation and delivered there, and never after the
// PeerConnection is destroyed; all public methods are called on that thread.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace ostrel::media::rtc {

// Loudness of one published audio track from the RFC 6464 header extension:
// the probe on the forwarding path adds every packet's level, the room reads
// and resets it on its own timer.
struct AudioLevelMeter {
  std::atomic<std::uint32_t> packets{0};
  std::atomic<std::uint32_t> loud_packets{0};
  std::atomic<std::uint32_t> loudest{127};  // dBov below full scale, 127 = silence
};

// One room's GStreamer pipeline; every peer connection of the room lives in it
// so that a publisher's tee can feed the subscribers' webrtcbins.
class Pipeline {
 public:
  Pipeline();
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  GstElement* get() const { return pipeline_; }

 private:
  GstElement* pipeline_;
};

// A remote track that has started to arrive on a publisher connection.
struct IncomingMedia {
  std::string mid;
  std::string track_id;   // the client's track id from the offer's msid
  std::string kind;       // "audio" or "video"
  std::string mime_type;  // e.g. "audio/opus"
  GstElement* tee;        // owned by the publisher connection
  GstCaps* caps;          // a reference owned by this struct's holder (see release_media)
  std::shared_ptr<AudioLevelMeter> meter;  // audio only
};
void release_media(IncomingMedia& media);

// Loads what every peer connection needs before the first participant comes:
// the plugins, and the DTLS certificate that all connections of the process
// share (GStreamer generates it when the first DTLS element is made, a few
// hundred milliseconds of key generation). False when webrtcbin is missing.
bool prepare_peer_connections();

struct IceSettings {
  // Addresses to gather on; empty lets libnice pick the machine's interfaces.
  std::vector<std::string> addresses;
};

class PeerConnection {
 public:
  enum class Role { Publisher, Subscriber };
  struct Events {
    // A local description to send: "offer" (subscriber) or "answer" (publisher).
    std::function<void(std::string type, std::string sdp)> on_description;
    std::function<void(unsigned mline, std::string candidate)> on_candidate;
    std::function<void(IncomingMedia media)> on_media;
    std::function<void(std::string label, std::string bytes)> on_data;
    std::function<void(std::string reason)> on_failed;
    // The connection cannot go on (it no longer receives anything, ICE
    // checks included, or its client closed a data channel): only a fresh
    // connection heals it.
    std::function<void(std::string reason)> on_stopped;
  };

  PeerConnection(Pipeline& pipeline, Role role, boost::asio::any_io_executor io,
                 const IceSettings& ice, Events events);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Publisher: applies the client's offer and answers it.
  void apply_offer(const std::string& sdp);
  // Subscriber: offers the current set of tracks (and the data channels);
  // reports the connection stopped instead once a data channel has closed.
  void create_offer();
  void apply_answer(const std::string& sdp);
  void add_candidate(unsigned mline, const std::string& candidate);
  // Subscriber: sends on "_reliable" or "_lossy".
  void send_data(bool reliable, const std::string& bytes);

  // Subscriber: forwards a publisher's track; the stream id tells the client
  // whose track it is ("PA_x|TR_y"). Returns a handle for remove_track.
  int add_track(const IncomingMedia& media, const std::string& stream_id);
  void remove_track(int handle);
  // A held track keeps its place in the session but no packet of it is
  // forwarded; releasing it resumes forwarding on the same m-line, so the
  // client keeps its subscription and simply hears again.
  void hold_track(int handle, bool held);
  // Forwarding branches still fed by this tee (the publisher is going away).
  std::vector<int> tracks_fed_by(GstElement* tee) const;

  struct Bridge;

 private:
  // Which packets of a branch may pass; shared with its probe on the tee.
  struct Gate;
  // A branch is the tee's pad linked straight into our sink pad: the
  // publisher's streaming thread sends to every subscriber itself, with no
  // queue (and no thread) per forwarded track.
  struct Forward {
    GstElement* tee;
    GstPad* tee_pad;
    GstPad* sink_pad;
    std::shared_ptr<Gate> gate;
  };

  GstElement* pipeline_;
  GstElement* webrtc_;
  Role role_;
  std::shared_ptr<Bridge> bridge_;
  GstWebRTCDataChannel* reliable_ = nullptr;
  GstWebRTCDataChannel* lossy_ = nullptr;
  // Data for a subscriber whose channel is still opening, sent once it opens (bounded).
  std::vector<std::pair<bool, std::string>> unsent_;
  std::size_t unsent_bytes_ = 0;
  void flush_unsent();
  std::map<int, Forward> forwards_;
  int next_forward_ = 1;
};

}  // namespace ostrel::media::rtc
