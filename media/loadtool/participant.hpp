// What the load tool asks of one participant, whichever server it joins.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "peer.hpp"

namespace ostrel::media::load {

using Clock = std::chrono::steady_clock;

struct JoinTimes {
  Clock::time_point started;                     // credentials in hand
  std::optional<Clock::time_point> joined;       // the server admitted us
  std::optional<Clock::time_point> connected;    // the publishing connection is up
  std::optional<Clock::time_point> first_track;  // the first subscribed track flows
};

class Participant {
 public:
  virtual ~Participant() = default;
  virtual void start() = 0;
  virtual void leave() = 0;
  // Tracks arriving on the receiving connection, with their packet counts.
  virtual std::vector<std::shared_ptr<ReceivedTrack>> received() const = 0;

  const JoinTimes& times() const { return times_; }
  // Called once, when the publishing connection is up.
  std::function<void()> on_connected;
  // Called when the server ends the participant's session (refused, dropped).
  std::function<void(std::string reason)> on_lost;

 protected:
  void mark_connected() {
    if (times_.connected) return;
    times_.connected = Clock::now();
    if (on_connected) on_connected();
  }
  void mark_track() {
    if (!times_.first_track) times_.first_track = Clock::now();
  }
  JoinTimes times_;
};

}  // namespace ostrel::media::load
