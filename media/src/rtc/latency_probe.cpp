/*
 * Measures how long the server takes to forward RTP packets, active only when an environment
 * variable names an output file. A probe on each ICE source records when a packet arrives, keyed
 * by SSRC and sequence number. A probe on each ICE sink looks that key up and counts the delay in
 * a fixed-width histogram. A background thread writes the cumulative histogram as JSON once a
 * second. All probe threads share one Recorder and its mutex.
 */
#include "rtc/latency_probe.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace ostrel::media::rtc {
namespace {

// Bucket width: a delay of 1234 µs is counted in bucket 123.
constexpr std::int64_t kBucketMicros = 10;
// 2 s: a forwarding delay of more than 100 ms happens on a loaded machine
// (every thread hop waits for a core), and a shorter range would clamp the
// high percentiles to its ceiling. Later packets land in the last bucket.
constexpr std::size_t kBuckets = 200'000;
// A packet not forwarded within this long is not waited for.
constexpr std::int64_t kGenerationMicros = 500'000;

// A steady clock, so that wall-clock changes cannot make a delay negative or huge.
std::int64_t now_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {
    writer_ = std::jthread([this](std::stop_token stop) { write_loop(stop); });
  }

  // A key that arrives again overwrites the earlier arrival time.
  void arrived(std::uint64_t key, std::int64_t at) {
    std::lock_guard lock(mutex_);
    rotate(at);
    current_[key] = at;
  }

  // The arrival is not erased, so each copy of a packet forwarded to several subscribers counts
  // its own delay. A departure with no recorded arrival is counted only in `unmatched_`.
  void departed(std::uint64_t key, std::int64_t at) {
    std::lock_guard lock(mutex_);
    rotate(at);
    auto it = current_.find(key);
    if (it == current_.end()) {
      it = previous_.find(key);
      if (it == previous_.end()) {
        ++unmatched_;
        return;
      }
    }
    // Example: arrival at t=1000 µs and departure at t=2234 µs gives bucket 123; 3 s later gives
    // bucket 300000, which is clamped to bucket 199999.
    const auto bucket = static_cast<std::size_t>((at - it->second) / kBucketMicros);
    ++counts_[std::min(bucket, kBuckets - 1)];
  }

 private:
  // Two generations bound the table to what arrived in the last second.
  void rotate(std::int64_t at) {
    // `rotated_at_` starts at 0, so the first call rotates. An arrival can be found for between
    // 0.5 and 1 s, depending on when the next rotation falls.
    if (at - rotated_at_ < kGenerationMicros) return;
    previous_.swap(current_);
    current_.clear();
    rotated_at_ = at;
  }

  void write_loop(std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(wait_mutex);
        // The predicate is always false, so the wait ends only after one second or on a stop
        // request; after a stop, one last snapshot is written before the loop exits.
        wake.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
      }
      write();
    }
  }

  // Only nonzero buckets are written, for example
  // {"bucket_us":10,"counts":{"123":7},"unmatched":0}.
  void write() {
    std::string text = "{\"bucket_us\":" + std::to_string(kBucketMicros) + ",\"counts\":{";
    {
      std::lock_guard lock(mutex_);
      bool first = true;
      for (std::size_t i = 0; i < kBuckets; ++i) {
        if (counts_[i] == 0) continue;
        text += (first ? "\"" : ",\"") + std::to_string(i) + "\":" + std::to_string(counts_[i]);
        first = false;
      }
      text += "},\"unmatched\":" + std::to_string(unmatched_) + "}\n";
    }
    // Readers never see a half-written file.
    const std::string partial = path_ + ".partial";
    {
      std::ofstream out(partial, std::ios::trunc);
      out << text;
      // If the write fails, the previous complete file stays in place.
      if (!out) return;
    }
    std::rename(partial.c_str(), path_.c_str());
  }

  std::string path_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::int64_t> current_, previous_;
  std::int64_t rotated_at_ = 0;
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t unmatched_ = 0;
  std::jthread writer_;  // last: stopped before the rest goes
};

// The environment is read once, on the first call; the result is null when the variable is unset
// or empty.
Recorder* recorder() {
  static Recorder* const instance = []() -> Recorder* {
    const char* path = std::getenv("OSTREL_MEDIA_LATENCY_FILE");
    if (path == nullptr || *path == '\0') return nullptr;
    static Recorder recorder(path);
    return &recorder;
  }();
  return instance;
}

// (SSRC, sequence number) of an RTP packet; RTCP, STUN and DTLS share the
// transport and are skipped (RFC 5761 and RFC 7983 demultiplexing).
bool rtp_key(GstBuffer* buffer, std::uint64_t& key) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return false;
  const guint8* b = map.data;
  // RTP needs a 12-byte header and version 2; a second byte from 192 to 223 is an RTCP packet
  // type.
  const bool rtp = map.size >= 12 && (b[0] >> 6) == 2 && !(b[1] >= 192 && b[1] <= 223);
  if (rtp) {
    const std::uint64_t seq = (std::uint64_t{b[2]} << 8) | b[3];
    const std::uint64_t ssrc = (std::uint64_t{b[8]} << 24) | (std::uint64_t{b[9]} << 16) |
                               (std::uint64_t{b[10]} << 8) | b[11];
    // The 48-bit key puts the SSRC above the 16-bit sequence number, so SSRC 1 with sequence 5
    // gives 0x10005.
    key = (ssrc << 16) | seq;
  }
  gst_buffer_unmap(buffer, &map);
  return rtp;
}

template <bool kIngress>
void stamp(GstBuffer* buffer, std::int64_t at) {
  std::uint64_t key = 0;
  if (!rtp_key(buffer, key)) return;
  if constexpr (kIngress) {
    recorder()->arrived(key, at);
  } else {
    recorder()->departed(key, at);
  }
}

template <bool kIngress>
GstPadProbeReturn on_packets(GstPad*, GstPadProbeInfo* info, gpointer) {
  // One timestamp covers every packet of a buffer list.
  const std::int64_t at = now_micros();
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    stamp<kIngress>(GST_PAD_PROBE_INFO_BUFFER(info), at);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    gst_buffer_list_foreach(
        GST_PAD_PROBE_INFO_BUFFER_LIST(info),
        [](GstBuffer** buffer, guint, gpointer data) -> gboolean {
          stamp<kIngress>(*buffer, *static_cast<std::int64_t*>(data));
          return TRUE;
        },
        const_cast<std::int64_t*>(&at));
  }
  return GST_PAD_PROBE_OK;
}

void watch_element(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const std::string_view name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  // Arrivals are read on nicesrc's src pad and departures on nicesink's sink pad; every other
  // element is ignored.
  const bool ingress = name == "nicesrc";
  if (!ingress && name != "nicesink") return;
  GstPad* pad = gst_element_get_static_pad(element, ingress ? "src" : "sink");
  if (pad == nullptr) return;
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      ingress ? on_packets<true> : on_packets<false>, nullptr, nullptr);
  // This releases only the reference taken above; the probe stays on the pad.
  gst_object_unref(pad);
}

void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer) {
  watch_element(element);
  // A bin added whole brings children that announce nothing of their own.
  if (GST_IS_BIN(element)) {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
    gst_iterator_foreach(
        it,
        [](const GValue* value, gpointer) {
          watch_element(GST_ELEMENT(g_value_get_object(value)));
        },
        nullptr);
    gst_iterator_free(it);
  }
}

}  // namespace

void watch_forwarding_latency(GstElement* pipeline) {
  // With the probe off, no signal is connected, so `stamp` never calls `recorder()` while it is
  // null.
  if (recorder() == nullptr) return;
  g_signal_connect(pipeline, "deep-element-added", G_CALLBACK(on_element_added), nullptr);
}

}  // namespace ostrel::media::rtc
