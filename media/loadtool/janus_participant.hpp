// One participant of the same load against Janus's video-room plugin: a
// publisher handle that offers one Opus track, and one subscriber handle
// that receives the chosen feeds as one multistream connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "janus_http.hpp"
#include "participant.hpp"
#include "peer.hpp"

namespace ostrel::media::load {

class JanusParticipant : public Participant {
 public:
  JanusParticipant(boost::asio::io_context& io, GstElement* pipeline, GstElement* opus_tee,
                   std::string host, unsigned short port, std::uint64_t room, std::string identity,
                   std::uint32_t ssrc, std::string ice_address,
                   std::function<void(std::string)> on_error);
  void start() override;
  void leave() override;
  std::vector<std::shared_ptr<ReceivedTrack>> received() const override;

  std::uint64_t feed() const { return feed_; }
  // Subscribes to these publishers' feeds on one connection.
  void subscribe(const std::vector<std::uint64_t>& feeds);

 private:
  Peer::Events peer_events(std::uint64_t& handle, const char* which);
  void trickle(std::uint64_t handle, unsigned mline, const std::string& candidate);
  void handle_event(std::uint64_t handle, const nlohmann::json& event);

  boost::asio::io_context& io_;
  GstElement* pipeline_;
  GstElement* opus_tee_;
  std::uint64_t room_;
  std::string identity_;
  std::uint32_t ssrc_;
  std::string ice_address_;
  std::function<void(std::string)> on_error_;
  std::shared_ptr<JanusSession> session_;
  std::uint64_t publisher_handle_ = 0;
  std::uint64_t subscriber_handle_ = 0;
  std::uint64_t feed_ = 0;
  std::unique_ptr<Peer> publisher_;
  std::unique_ptr<Peer> subscriber_;
};

}  // namespace ostrel::media::load
