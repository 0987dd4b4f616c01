// One webrtcbin of the load tool: either it sends Opus from the shared
// encoder (it offers), or it receives whatever the server offers and counts
// the RTP packets of every track (it answers). Nothing is decoded.
//
// Threads: webrtcbin calls back on its own threads; every event is posted to
// the io executor. A Peer outlives the io loop's last turn: the tool stops
// the loop and the pipeline before it destroys its peers.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::media::load {

struct ReceivedTrack {
  std::string stream_id;  // the remote msid's stream part
  std::atomic<std::uint64_t> packets{0};
};

class Peer {
 public:
  struct Events {
    std::function<void(std::string type, std::string sdp)> on_description;
    std::function<void(unsigned mline, std::string candidate)> on_candidate;
    std::function<void()> on_connected;
    std::function<void()> on_track;  // a receiving track's first packet
    std::function<void(std::string reason)> on_failed;
  };

  // `ice_address`: the local address to gather candidates on.
  Peer(GstElement* pipeline, boost::asio::any_io_executor io, Events events,
       const std::string& ice_address = "127.0.0.1");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Sending side: a payloader with its own SSRC fed from `opus_tee`.
  void add_audio_source(GstElement* opus_tee, std::uint32_t ssrc, const std::string& stream_id);
  void create_offer();
  void apply_answer(const std::string& sdp);
  // Receiving side: applies the server's offer and answers it.
  void apply_offer(const std::string& sdp);
  void add_candidate(unsigned mline, const std::string& candidate);

  std::vector<std::shared_ptr<ReceivedTrack>> received() const;

  struct Callbacks;

 private:
  GstElement* pipeline_;
  GstElement* webrtc_;
  boost::asio::any_io_executor io_;
  Events events_;
  std::vector<GstElement*> elements_;  // added to the pipeline for this peer
  mutable std::mutex mutex_;           // received_ is filled on streaming threads
  std::vector<std::shared_ptr<ReceivedTrack>> received_;
  std::atomic<bool> connected_{false};
  bool described_ = false;  // io thread: our first description has gone out
  std::vector<std::pair<unsigned, std::string>> early_candidates_;
};

}  // namespace ostrel::media::load
