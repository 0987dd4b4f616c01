// ostrel-media-load: joins N participants to one room, each publishing Opus
// from a test source and subscribing to everybody else, then reports what
// the server costs for it. No browser: webrtcbin on both ends.
//
//   ostrel-media-load --port N --api-key K --api-secret S [--participants N]
//                     [--window SECONDS] [--server-pid PID] [--latency-file PATH]
//                     [--room NAME] [--host ADDR]
//   ostrel-media-load --janus-port N [--ice-address ADDR] ...   (Janus video room;
//     Janus gathers no loopback candidates, so the tool uses one of the machine's addresses)
//
// Participants join one after another (each once the previous one's
// publishing connection is up); the measurement window starts when every
// participant receives every other's track. Against Janus, subscriptions
// start once every publisher is up (one subscriber connection each). The last line is "RESULT
// {json}". Exit status 0 only when every forwarded stream delivered packets in the window; 4 when
// the server refused or dropped a participant.
#include <gst/gst.h>
#include <sodium.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/token.hpp"
#include "janus_participant.hpp"
#include "livekit_participant.hpp"
#include "rtc/peer_connection.hpp"
#include "server_stats.hpp"

namespace {

using namespace ostrel::media::load;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 0;
  std::string api_key;
  std::string api_secret;
  std::string room = "load";
  std::size_t participants = 3;
  double window_seconds = 10;
  // 0 means no server process is sampled.
  int server_pid = 0;
  std::string latency_file;
  // Nonzero selects Janus, even when --port and the keys are given as well.
  unsigned short janus_port = 0;
  std::string ice_address = "127.0.0.1";
};

std::optional<Options> parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Every option takes a value, so a trailing argument without one fails here, before its name
    // is checked.
    if (i + 1 >= argc) {
      std::cerr << "ostrel-media-load: " << arg << " needs a value\n";
      return std::nullopt;
    }
    // The value is consumed now, so the loop skips it on the next iteration.
    const std::string value = argv[++i];
    try {
      if (arg == "--host")
        o.host = value;
      else if (arg == "--port")
        o.port = static_cast<unsigned short>(std::stoul(value));
      else if (arg == "--api-key")
        o.api_key = value;
      else if (arg == "--api-secret")
        o.api_secret = value;
      else if (arg == "--room")
        o.room = value;
      else if (arg == "--participants")
        o.participants = std::stoul(value);
      else if (arg == "--window")
        o.window_seconds = std::stod(value);
      else if (arg == "--server-pid")
        o.server_pid = std::stoi(value);
      else if (arg == "--latency-file")
        o.latency_file = value;
      else if (arg == "--ice-address")
        o.ice_address = value;
      else if (arg == "--janus-port")
        o.janus_port = static_cast<unsigned short>(std::stoul(value));
      else {
        std::cerr << "ostrel-media-load: unknown option " << arg << "\n";
        return std::nullopt;
      }
    } catch (const std::exception&) {
      std::cerr << "ostrel-media-load: " << arg << " needs a number\n";
      return std::nullopt;
    }
  }
  // The LiveKit mode needs all three of port, key and secret; otherwise a Janus port is required.
  // Fewer than 2 participants would leave no stream to forward.
  const bool livekit = o.port != 0 && !o.api_key.empty() && !o.api_secret.empty();
  if ((!livekit && o.janus_port == 0) || o.participants < 2) {
    std::cerr << "ostrel-media-load: --port, --api-key and --api-secret (or --janus-port) and "
                 "at least 2 --participants are needed\n";
    return std::nullopt;
  }
  return o;
}

// One Opus encoder for everybody: the load is on the server, not here. Its
// elements sit in the pipeline itself, where the publishers' branches link.
GstElement* make_source(GstElement* pipeline) {
  GstElement* source = gst_element_factory_make("audiotestsrc", nullptr);
  GstElement* convert = gst_element_factory_make("audioconvert", nullptr);
  GstElement* resample = gst_element_factory_make("audioresample", nullptr);
  GstElement* format = gst_element_factory_make("capsfilter", nullptr);
  GstElement* encoder = gst_element_factory_make("opusenc", nullptr);
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  // Any missing factory fails the whole source, and the caller then returns 1.
  if (!source || !convert || !resample || !format || !encoder || !tee) {
    std::cerr << "ostrel-media-load: GStreamer's audiotestsrc or opusenc is missing\n";
    return nullptr;
  }
  // A live source produces at its clock rate, so packets flow in real time rather than as fast as
  // possible.
  g_object_set(source, "is-live", TRUE, "freq", 440.0, nullptr);
  // The caps fix the raw audio at 48 kHz mono before encoding; the capsfilter keeps its own
  // reference, so this one is released.
  GstCaps* caps = gst_caps_from_string("audio/x-raw,rate=48000,channels=1");
  g_object_set(format, "caps", caps, nullptr);
  gst_caps_unref(caps);
  g_object_set(encoder, "bitrate", 32000, nullptr);
  // Lets the tee keep running while no publisher branch is linked to it yet.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, convert, resample, format, encoder, tee, nullptr);
  if (!gst_element_link_many(source, convert, resample, format, encoder, tee, nullptr)) {
    std::cerr << "ostrel-media-load: cannot link the Opus source\n";
    return nullptr;
  }
  // The tee is returned so each publisher can link its own branch from it.
  return tee;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank with rounding: index round(q*(n-1)) in a sorted copy; for 5 values and q 0.95 that
// is round(3.8) = 4, the largest. Empty input gives 0.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

// A snapshot at one instant; two of them bound the measurement window. packets is keyed by track,
// so each count at the end is matched with the same track's count at the start.
struct Window {
  std::optional<ProcessSample> process;
  std::optional<LatencyHistogram> latency;
  std::map<const ReceivedTrack*, std::uint64_t> packets;
  Clock::time_point at;
};

class Run {
 public:
  explicit Run(Options options) : options_(std::move(options)), timer_(io_) {}

  int go() {
    pipeline_ = gst_pipeline_new("load");
    GstElement* tee = make_source(pipeline_);
    if (tee == nullptr) return 1;
    // The shared source is already playing when the participants are made, so publishers link into
    // a running pipeline.
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    // The baseline, taken before anybody joins, lets finish report the memory added per
    // participant.
    if (options_.server_pid) baseline_ = sample_process(options_.server_pid);

    for (std::size_t i = 0; i < options_.participants; ++i) {
      const std::string identity = "load-" + std::to_string(i);
      // Each participant gets its own SSRC: 0x10000000 for load-0, 0x10000001 for load-1, and so
      // on.
      const std::uint32_t ssrc = 0x10000000u + static_cast<std::uint32_t>(i);
      const auto on_error = [this](std::string error) { report_error(error); };
      std::unique_ptr<Participant> p;
      if (options_.janus_port != 0) {
        auto janus = std::make_unique<JanusParticipant>(io_, pipeline_, tee, options_.host,
                                                        options_.janus_port, kJanusRoom, identity,
                                                        ssrc, options_.ice_address, on_error);
        // Janus participants are also kept as raw pointers for subscribing; participants_ owns
        // them.
        janus_.push_back(janus.get());
        p = std::move(janus);
      } else {
        ostrel::media::auth::Claims claims;
        claims.api_key = options_.api_key;
        claims.identity = identity;
        claims.name = identity;
        claims.video.room = options_.room;
        claims.video.room_join = true;
        // The token expires an hour after it is made.
        claims.expires_at = std::time(nullptr) + 3600;
        p = std::make_unique<LiveKitParticipant>(
            io_, pipeline_, tee,
            LiveKitParticipant::Settings{
                .host = options_.host,
                .port = options_.port,
                .token = ostrel::media::auth::sign(claims, options_.api_secret),
                .identity = identity,
                .ssrc = ssrc,
            },
            on_error);
      }
      // Each participant's connection starts the next one; see joined.
      p->on_connected = [this, i] { joined(i); };
      p->on_lost = [this](std::string reason) { lost(reason); };
      participants_.push_back(std::move(p));
    }
    // Gives up waiting after 30 s plus 2 s per participant: 50 s for 10 participants.
    arm_deadline(std::chrono::seconds(30) + std::chrono::seconds(2) * options_.participants);
    // Janus needs its room created first; the LiveKit path starts the first participant right
    // away.
    if (options_.janus_port != 0) {
      create_janus_room();
    } else {
      phase_started_ = Clock::now();
      participants_.front()->start();
    }
    // Runs until lost or finish's last timer stops the loop, or until no work is left.
    io_.run();

    // The pipeline is stopped before the participants and their peers are destroyed, and released
    // last.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    participants_.clear();
    gst_object_unref(pipeline_);
    return status_;
  }

 private:
  // Every error counts toward the result's "errors"; only the first ten are printed.
  void report_error(const std::string& error) {
    if (++errors_ <= 10) std::cerr << "ostrel-media-load: " << error << "\n";
  }

  static constexpr std::uint64_t kJanusRoom = 424242;

  // A room big enough for everybody, audio only, then the first participant.
  void create_janus_room() {
    // A separate session used only to create the room; finish closes it.
    setup_ = std::make_shared<JanusSession>(io_, options_.host, options_.janus_port,
                                            [this](std::string error) { report_error(error); });
    setup_->open([this] {
      setup_->attach("janus.plugin.videoroom", [this](std::uint64_t handle) {
        // publishers is one more than the participant count, so the room holds every participant.
        const nlohmann::json create = {{"janus", "message"},
                                       {"body",
                                        {{"request", "create"},
                                         {"room", kJanusRoom},
                                         {"publishers", options_.participants + 1},
                                         {"audiocodec", "opus"},
                                         {"audiolevel_ext", true}}}};
        // The reply's content is not checked: whatever Janus answers, the first participant
        // starts.
        setup_->send(handle, create, [this](const nlohmann::json&) {
          phase_started_ = Clock::now();
          participants_.front()->start();
        });
      });
    });
  }

  // A participant the server refused or dropped spoils the figures: stop.
  void lost(const std::string& reason) {
    // Stops the loop at once: finish does not run, so no RESULT line is printed and go returns 4.
    std::cerr << "ostrel-media-load: " << reason << "\n";
    status_ = 4;
    io_.stop();
  }

  void joined(std::size_t i) {
    // Participant i's connection starts participant i+1; only the last connection goes on to
    // subscriptions and the wait for streams.
    if (i + 1 < participants_.size()) {
      participants_[i + 1]->start();
      return;
    }
    std::cerr << "ostrel-media-load: " << participants_.size() << " participants joined in "
              << millis(Clock::now() - phase_started_) / 1000 << " s\n";
    // For LiveKit janus_ is empty and this loop does nothing; each Janus participant subscribes to
    // the feeds of every other, n-1 of them.
    for (auto* janus : janus_) {
      std::vector<std::uint64_t> feeds;
      for (auto* other : janus_) {
        if (other != janus) feeds.push_back(other->feed());
      }
      janus->subscribe(feeds);
    }
    wait_for_streams();
  }

  std::size_t streams_flowing() const {
    std::size_t flowing = 0;
    for (const auto& p : participants_) {
      // A track counts as flowing once it has received any packet.
      for (const auto& track : p->received()) flowing += track->packets.load() > 0 ? 1 : 0;
    }
    return flowing;
  }

  // Every participant hears every other: 4 participants give 12 streams.
  std::size_t expected_streams() const { return participants_.size() * (participants_.size() - 1); }

  void wait_for_streams() {
    if (streams_flowing() >= expected_streams()) return start_window();
    // A fresh timer every 100 ms until all streams flow; start_window cancels the pending one, and
    // its aborted wait does nothing.
    poll_.emplace(io_);
    poll_->expires_after(std::chrono::milliseconds(100));
    poll_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec) wait_for_streams();
    });
  }

  void arm_deadline(Clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      // A cancelled deadline, or one firing after the window began, does nothing.
      if (ec || window_start_) return;
      std::size_t connected = 0;
      for (const auto& p : participants_) connected += p->times().connected ? 1 : 0;
      std::cerr << "ostrel-media-load: gave up waiting: " << connected << " of "
                << participants_.size() << " connected, " << streams_flowing() << " of "
                << expected_streams() << " streams flowing; measuring what there is\n";
      // Measures anyway, so a partial run still ends with a RESULT line.
      start_window();
    });
  }

  Window sample() {
    Window w;
    w.at = Clock::now();
    if (options_.server_pid) w.process = sample_process(options_.server_pid);
    if (!options_.latency_file.empty()) {
      // The server writes its histogram once a second, the first time a
      // second after it starts: before that, nothing was recorded yet.
      w.latency = read_latency(options_.latency_file).value_or(LatencyHistogram{});
    }
    for (const auto& p : participants_) {
      for (const auto& track : p->received()) w.packets[track.get()] = track->packets.load();
    }
    return w;
  }

  void start_window() {
    // Runs once, although both the stream wait and the deadline may call it.
    if (window_start_) return;
    if (poll_) poll_->cancel();
    timer_.cancel();
    // The deadline timer is reused for the window's length; the cancelled deadline wait returns on
    // its error code.
    window_start_ = sample();
    timer_.expires_after(std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(options_.window_seconds)));
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (!ec) finish();
    });
  }

  void finish() {
    const Window end = sample();
    const double seconds = std::chrono::duration<double>(end.at - window_start_->at).count();
    const std::size_t n = participants_.size();
    const std::size_t expected = expected_streams();

    std::size_t delivering = 0;
    // min_rate starts high so the first track sets it; with no tracks it is set to 0 below.
    double min_rate = 1e9, total_packets = 0;
    for (const auto& [track, count] : end.packets) {
      const auto before = window_start_->packets.find(track);
      // A track first seen after the window began counts from 0.
      const double got = static_cast<double>(
          count - (before == window_start_->packets.end() ? 0 : before->second));
      total_packets += got;
      if (got > 0) ++delivering;
      // Keeps the rate of the slowest track over the window.
      min_rate = std::min(min_rate, got / seconds);
    }
    if (end.packets.empty()) min_rate = 0;

    std::vector<double> join_ms, connect_ms, first_track_ms;
    for (std::size_t i = 0; i < n; ++i) {
      const auto& t = participants_[i]->times();
      // Each time is measured from that participant's own start, not from the run's.
      if (t.joined) join_ms.push_back(millis(*t.joined - t.started));
      if (t.connected) connect_ms.push_back(millis(*t.connected - t.started));
      // The first participant has nobody to hear when it joins.
      if (i > 0 && t.first_track) first_track_ms.push_back(millis(*t.first_track - t.started));
    }

    nlohmann::json result = {
        {"participants", n},
        {"forwarded_streams", expected},
        {"streams_delivering", delivering},
        {"window_s", seconds},
        {"packets_per_stream_s",
         expected ? total_packets / seconds / static_cast<double>(expected) : 0},
        {"min_stream_packets_s", min_rate},
        {"join_response_ms",
         {{"p50", percentile(join_ms, 0.5)}, {"p95", percentile(join_ms, 0.95)}}},
        {"join_connected_ms",
         {{"p50", percentile(connect_ms, 0.5)}, {"p95", percentile(connect_ms, 0.95)}}},
        {"join_first_track_ms",
         {{"p50", percentile(first_track_ms, 0.5)}, {"p95", percentile(first_track_ms, 0.95)}}},
        {"errors", errors_},
    };
    if (window_start_->process && end.process) {
      // CPU seconds used over wall seconds: 1.5 CPU s in a 10 s window gives 15 % of one core.
      const double core =
          (end.process->cpu_seconds - window_start_->process->cpu_seconds) / seconds * 100;
      result["server_cpu_percent_of_core"] = core;
      result["server_cpu_percent_per_stream"] = core / static_cast<double>(expected);
      result["server_threads"] = end.process->threads;
      result["server_rss_mib"] = static_cast<double>(end.process->rss_kib) / 1024;
      result["server_pss_mib"] = static_cast<double>(end.process->pss_kib) / 1024;
      // Integer division, in KiB.
      result["server_rss_kib_per_participant"] = end.process->rss_kib / n;
      if (baseline_) {
        result["server_rss_added_kib_per_participant"] =
            (static_cast<double>(end.process->rss_kib) - static_cast<double>(baseline_->rss_kib)) /
            static_cast<double>(n);
        result["server_pss_added_kib_per_participant"] =
            (static_cast<double>(end.process->pss_kib) - static_cast<double>(baseline_->pss_kib)) /
            static_cast<double>(n);
      }
    }
    if (window_start_->latency && end.latency) {
      // Only the samples recorded within the window count.
      const LatencyHistogram window = end.latency->since(*window_start_->latency);
      result["latency_samples"] = window.total();
      result["latency_unmatched"] = window.unmatched;
      result["latency_p50_ms"] = window.percentile_us(0.5) / 1000;
      result["latency_p99_ms"] = window.percentile_us(0.99) / 1000;
    }
    std::cout << "RESULT " << result.dump() << std::endl;
    // 3 means some expected stream delivered nothing in the window, or no stream was expected.
    status_ = delivering == expected && expected > 0 ? 0 : 3;

    for (auto& p : participants_) p->leave();
    if (setup_) setup_->close();
    // The leave messages go out; the loop ends when the sockets are closed.
    timer_.expires_after(std::chrono::seconds(2));
    // The loop stops after these 2 s whatever the state of the sockets.
    timer_.async_wait([this](const boost::system::error_code&) { io_.stop(); });
  }

  Options options_;
  boost::asio::io_context io_;
  GstElement* pipeline_ = nullptr;
  std::vector<std::unique_ptr<Participant>> participants_;
  std::vector<JanusParticipant*> janus_;
  std::shared_ptr<JanusSession> setup_;
  std::optional<ProcessSample> baseline_;
  boost::asio::steady_timer timer_;
  std::optional<boost::asio::steady_timer> poll_;
  std::optional<Window> window_start_;
  Clock::time_point phase_started_;
  int errors_ = 0;
  // Stays 1 unless finish or lost sets it, so a loop that ends any other way reports failure.
  int status_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  const auto options = parse(argc, argv);
  // Bad arguments exit with 2.
  if (!options) return 2;
  // libsodium must be initialised before any of its functions run.
  if (sodium_init() < 0) return 1;
  gst_init(nullptr, nullptr);
  // The tool's own first connection would otherwise count plugin loading and
  // certificate generation into the first join.
  if (!ostrel::media::rtc::prepare_peer_connections()) {
    std::cerr << "ostrel-media-load: GStreamer's webrtcbin or dtls element is missing\n";
    return 1;
  }
  return Run(*options).go();
}
