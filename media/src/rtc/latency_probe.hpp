// Forwarding latency on the server's own clock, for benchmarks. Off unless
// OSTREL_MEDIA_LATENCY_FILE names a file: then every RTP packet is stamped
// when it leaves a connection's ICE source (in from the network, still SRTP,
// whose header is clear) and matched by (SSRC, sequence number) when it
// reaches another connection's ICE sink (out to the network). A histogram of
// the differences (cumulative since start) is written to the file once a
// second, so a reader takes the difference of two snapshots for a window.
#pragma once

#include <gst/gst.h>

namespace ostrel::media::rtc {

// Watches the ICE elements that appear inside `pipeline`; a no-op when the
// probe is off.
void watch_forwarding_latency(GstElement* pipeline);

}  // namespace ostrel::media::rtc
