#include "rtc/peer_connection.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace ostrel::media::rtc {
namespace {

// A browser's offer of one microphone track, as the publisher connection gets it.
constexpr const char* kOffer =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS stream\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=rtcp:9 IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Xb3Q\r\n"
    "a=ice-pwd:c4Ebw1mCMCnBUbDBrAy2xzZ1\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "3A:1B:46:94:27:4C:E8:57:5C:1E:24:80:E5:3D:93:7E:0C:48:3B:52:C4:E6:1A:95:8F:27:6D:01:"
    "B7:4E:5A:2C\r\n"
    "a=setup:actpass\r\n"
    "a=mid:0\r\n"
    "a=extmap:1 urn:ietf:params:rtp-hdrext:ssrc-audio-level\r\n"
    "a=sendonly\r\n"
    "a=msid:stream track\r\n"
    "a=rtcp-mux\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
    "a=ssrc:1111 cname:participant\r\n";

class PeerConnectionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gst_init(nullptr, nullptr);
    ASSERT_TRUE(prepare_peer_connections());
  }
  // Frees GStreamer's process-wide state, which the leak check would report.
  static void TearDownTestSuite() { gst_deinit(); }

  // Runs the io context until `done` holds, or fails after a deadline.
  void run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      io.run_for(std::chrono::milliseconds(20));
      io.restart();
    }
    ASSERT_TRUE(done());
  }

  // The first element of that type inside the pipeline.
  GstElement* find(const char* type) {
    GstElement* found = nullptr;
    GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(pipeline.get()));
    GValue item = G_VALUE_INIT;
    while (found == nullptr && gst_iterator_next(elements, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (std::string(G_OBJECT_TYPE_NAME(element)) == type) {
        found = GST_ELEMENT(gst_object_ref(element));
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(elements);
    return found;
  }

  boost::asio::io_context io;
  Pipeline pipeline;
};

TEST_F(PeerConnectionTest, AnswersOnlyOnceTheReceivingPathIsLinked) {
  // A client sends media the moment it has our answer. webrtcbin links the
  // receiving path while it applies the answer, on its own thread, which a
  // loaded machine may hold up: a packet on the unlinked path would stop
  // the connection's receiving task for good.
  std::optional<bool> linked_when_sent;
  PeerConnection::Events events;
  events.on_description = [&](const std::string& type, const std::string&) {
    ASSERT_EQ(type, "answer");
    GstElement* receive = find("TransportReceiveBin");
    ASSERT_NE(receive, nullptr);
    GstPad* rtp = gst_element_get_static_pad(receive, "rtp_src");
    linked_when_sent = rtp != nullptr && gst_pad_is_linked(rtp);
    if (rtp != nullptr) gst_object_unref(rtp);
    gst_object_unref(receive);
  };
  PeerConnection connection(pipeline, PeerConnection::Role::Publisher, io.get_executor(), {},
                            events);
  GstElement* webrtc = find("GstWebRTCBin");
  // Holds webrtcbin's thread up in the middle of applying the answer.
  g_signal_connect(webrtc, "notify::signaling-state",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { g_usleep(300'000); }),
                   nullptr);
  gst_object_unref(webrtc);
  connection.apply_offer(kOffer);
  run_until([&] { return linked_when_sent.has_value(); });
  EXPECT_TRUE(*linked_when_sent);
}

TEST_F(PeerConnectionTest, ReportsAStoppedReceiverOnlyForItsIceSource) {
  struct Case {
    const char* element;
    bool stops;
  };
  for (const Case& c : {Case{"GstNiceSrc", true}, Case{"GstWebRTCBin", false}}) {
    SCOPED_TRACE(c.element);
    bool answered = false;
    std::optional<std::string> stopped;
    PeerConnection::Events events;
    events.on_description = [&](const std::string&, const std::string&) { answered = true; };
    events.on_stopped = [&](const std::string& reason) { stopped = reason; };
    PeerConnection connection(pipeline, PeerConnection::Role::Publisher, io.get_executor(), {},
                              events);
    connection.apply_offer(kOffer);
    run_until([&] { return answered; });

    GstElement* element = find(c.element);
    ASSERT_NE(element, nullptr);
    GError* error = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
                                        "Internal data stream error.");
    gst_element_post_message(element,
                             gst_message_new_error(GST_OBJECT(element), error, "not-linked"));
    g_error_free(error);
    gst_object_unref(element);
    // The bus handles the message on this thread; what it hands on is queued.
    io.poll();
    io.restart();
    EXPECT_EQ(stopped.has_value(), c.stops);
    if (c.stops) {
      EXPECT_NE(stopped->find("receiving stopped"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace ostrel::media::rtc
