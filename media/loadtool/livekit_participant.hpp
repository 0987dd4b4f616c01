// One participant of the load against a server that speaks the LiveKit
// client protocol: the signalling WebSocket, a publisher connection that
// offers one Opus track, and a subscriber connection that answers the
// server's offers and counts what arrives, as the client protocol has it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "participant.hpp"
#include "peer.hpp"
#include "signal_client.hpp"

namespace ostrel::media::load {

class LiveKitParticipant : public Participant {
 public:
  struct Settings {
    std::string host;
    unsigned short port = 0;
    std::string token;
    std::string identity;
    std::uint32_t ssrc = 0;
  };

  LiveKitParticipant(boost::asio::io_context& io, GstElement* pipeline, GstElement* opus_tee,
                     Settings settings, std::function<void(std::string)> on_error);
  void start() override;
  void leave() override;
  std::vector<std::shared_ptr<ReceivedTrack>> received() const override;

 private:
  void handle(const std::string& bytes);
  void on_join();
  void trickle(bool to_subscriber, unsigned mline, const std::string& candidate);

  boost::asio::io_context& io_;
  GstElement* pipeline_;
  GstElement* opus_tee_;
  Settings settings_;
  std::function<void(std::string)> on_error_;
  std::shared_ptr<SignalClient> signal_;
  std::unique_ptr<Peer> publisher_;
  std::unique_ptr<Peer> subscriber_;
  std::string track_cid_;
};

}  // namespace ostrel::media::load
