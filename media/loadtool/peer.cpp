/*
 * Drives one webrtcbin through either side of an offer/answer exchange and turns its callbacks,
 * which arrive on GStreamer threads, into Events handlers run on the io executor. The sending side
 * adds Opus payloader branches, calls create_offer, then applies the server's answer. The
 * receiving side applies the server's offer, which leads on to create-answer. Either way a created
 * description is applied locally first and only then reported, and candidates gathered before that
 * report are held back and released right after it. Received pads go to fakesinks with a probe
 * counting packets into a shared ReceivedTrack.
 */
#include "peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <boost/asio/post.hpp>

namespace ostrel::media::load {

struct Peer::Callbacks {
  // Every handler posted here captures the peer by reference, so it relies on the Peer still
  // existing when the io loop runs it.
  static void post(Peer& peer, std::function<void(Peer&)> f) {
    boost::asio::post(peer.io_, [&peer, f = std::move(f)] { f(peer); });
  }

  // Posted rather than called, so on_failed runs on the io thread even when the failure is found
  // on a webrtcbin thread.
  static void fail(Peer& peer, std::string reason) {
    post(peer, [reason = std::move(reason)](Peer& p) {
      if (p.events_.on_failed) p.events_.on_failed(reason);
    });
  }

  // Candidates wait until the description they belong to has gone out, so
  // that the server never gets one for a connection it knows nothing of.
  static void ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    // The candidate text is copied into a std::string so that the posted handler does not depend
    // on the signal's own buffer.
    post(*static_cast<Peer*>(data), [mline, c = std::string(candidate)](Peer& p) {
      // described_ is only read and written inside posted handlers, so this check and the flush in
      // described cannot interleave.
      if (!p.described_) {
        p.early_candidates_.emplace_back(mline, c);
      } else if (p.events_.on_candidate) {
        p.events_.on_candidate(mline, c);
      }
    });
  }

  static void described(Peer& peer, const char* type, std::string sdp) {
    post(peer, [type, sdp = std::move(sdp)](Peer& p) {
      if (p.events_.on_description) p.events_.on_description(type, sdp);
      p.described_ = true;
      // Moving out and then clearing leaves early_candidates_ surely empty; the held candidates go
      // out in the order they were gathered.
      auto early = std::move(p.early_candidates_);
      p.early_candidates_.clear();
      for (auto& [mline, c] : early) {
        if (p.events_.on_candidate) p.events_.on_candidate(mline, c);
      }
    });
  }

  static void ice_state(GObject* webrtc, GParamSpec*, gpointer data) {
    auto& peer = *static_cast<Peer*>(data);
    GstWebRTCICEConnectionState state;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) fail(peer, "ICE failed");
    const bool up = state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED ||
                    state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    // This runs on a webrtcbin thread; the atomic exchange posts on_connected once, even when both
    // CONNECTED and COMPLETED are notified.
    if (up && !peer.connected_.exchange(true)) {
      post(peer, [](Peer& p) {
        if (p.events_.on_connected) p.events_.on_connected();
      });
    }
  }

  // type points at a string literal, so keeping the raw pointer across the asynchronous call is
  // valid.
  struct LocalDescription {
    Peer* peer;
    const char* type;
    std::string sdp;
  };

  // The description goes out once webrtcbin has applied it. An answer sent
  // earlier lets the server forward packets of tracks that this webrtcbin
  // cannot place yet, and webrtcbin 1.22 crashes on such a packet (its
  // rtpbin pad-added handler finds no transceiver for the SSRC).
  static void description_created(GstPromise* promise, gpointer data, const char* type,
                                  const char* field) {
    auto& peer = *static_cast<Peer*>(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* description = nullptr;
    // With no reply on the promise, description stays null and the exchange is reported as failed.
    if (reply != nullptr) {
      gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
    }
    gst_promise_unref(promise);
    if (description == nullptr) return fail(peer, std::string("could not create an ") + type);
    gchar* text = gst_sdp_message_as_text(description->sdp);
    // The SDP text is copied into the record before g_free; the promise's destroy notify deletes
    // the record when the promise is released.
    auto* pending = new LocalDescription{&peer, type, text};
    g_free(text);
    g_signal_emit_by_name(
        peer.webrtc_, "set-local-description", description,
        gst_promise_new_with_change_func(local_description_set, pending, [](gpointer p) {
          delete static_cast<LocalDescription*>(p);
        }));
    gst_webrtc_session_description_free(description);
  }

  static void local_description_set(GstPromise* promise, gpointer data) {
    auto& pending = *static_cast<LocalDescription*>(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    // A null reply counts as success; only a reply holding an error field is a refusal.
    const bool refused = reply != nullptr && gst_structure_has_field(reply, "error");
    gst_promise_unref(promise);
    if (refused) return fail(*pending.peer, std::string("could not apply our own ") + pending.type);
    described(*pending.peer, pending.type, std::move(pending.sdp));
  }

  static void offer_created(GstPromise* promise, gpointer data) {
    description_created(promise, data, "offer", "offer");
  }
  static void answer_created(GstPromise* promise, gpointer data) {
    description_created(promise, data, "answer", "answer");
  }

  static void remote_offer_set(GstPromise* promise, gpointer data) {
    auto& peer = *static_cast<Peer*>(data);
    const GstStructure* reply = gst_promise_get_reply(promise);
    const bool refused = reply != nullptr && gst_structure_has_field(reply, "error");
    gst_promise_unref(promise);
    if (refused) return fail(peer, "the server's offer was refused");
    // The answer can only be created once the server's offer is applied, so create-answer is
    // issued from this promise's callback.
    g_signal_emit_by_name(peer.webrtc_, "create-answer", nullptr,
                          gst_promise_new_with_change_func(answer_created, &peer, nullptr));
  }

  static GstPadProbeReturn count(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto& track = *static_cast<ReceivedTrack*>(data);
    // A buffer-list probe counts every buffer in the list, so a list of 3 adds 3 and a single
    // buffer adds 1.
    const auto n = (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                       ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                       : 1u;
    track.packets.fetch_add(n, std::memory_order_relaxed);
    return GST_PAD_PROBE_OK;
  }

  // A received track: into a fakesink, counted on the way.
  static void pad_added(GstElement*, GstPad* pad, gpointer data) {
    auto& peer = *static_cast<Peer*>(data);
    // Sink pads requested by add_audio_source also raise pad-added; only source pads carry
    // received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    auto track = std::make_shared<ReceivedTrack>();
    gchar* msid = nullptr;
    g_object_get(pad, "msid", &msid, nullptr);
    track->stream_id = msid != nullptr ? msid : "";
    g_free(msid);
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    // No clock sync so packets are dropped as they arrive, no async state change so the new sink
    // holds nothing back, and no last sample kept.
    g_object_set(sink, "sync", FALSE, "async", FALSE, "enable-last-sample", FALSE, nullptr);
    gst_bin_add(GST_BIN(peer.pipeline_), sink);
    // The pipeline is already running when pads appear, so the sink is brought to its state before
    // data is linked into it.
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
    // The probe gets a raw pointer; the shared_ptr stored in received_ below keeps the track alive
    // as long as the Peer.
    gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        count, track.get(), nullptr);
    // This runs on a streaming thread while other threads read these vectors; the extra sink
    // reference is dropped by the destructor.
    std::lock_guard lock(peer.mutex_);
    peer.elements_.push_back(GST_ELEMENT(gst_object_ref(sink)));
    peer.received_.push_back(std::move(track));
    // on_track is posted as soon as the pad is linked, before any packet has been counted.
    post(peer, [](Peer& p) {
      if (p.events_.on_track) p.events_.on_track();
    });
  }
};

Peer::Peer(GstElement* pipeline, boost::asio::any_io_executor io, Events events,
           const std::string& ice_address)
    : pipeline_(pipeline),
      webrtc_(gst_element_factory_make("webrtcbin", nullptr)),
      io_(std::move(io)),
      events_(std::move(events)) {
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
               nullptr);
  // One address only (loopback by default, where libnice gathers nothing
  // unless told to).
  GObject* ice_agent = nullptr;
  // g_object_get returns new references to both agent objects; each is released below.
  g_object_get(webrtc_, "ice-agent", &ice_agent, nullptr);
  if (ice_agent != nullptr) {
    g_object_set(ice_agent, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice_agent, "agent", &agent, nullptr);
    // No UPnP port mapping: libnice would look for a router on every
    // gathering and hold the candidates back until it answers or times out.
    if (agent != nullptr) g_object_set(agent, "upnp", FALSE, nullptr);
    NiceAddress address;
    nice_address_init(&address);
    if (agent != nullptr && nice_address_set_from_string(&address, ice_address.c_str())) {
      nice_agent_add_local_address(agent, &address);
    }
    if (agent != nullptr) g_object_unref(agent);
    g_object_unref(ice_agent);
  }
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(Callbacks::ice_candidate), this);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(Callbacks::ice_state), this);
  g_signal_connect(webrtc_, "pad-added", G_CALLBACK(Callbacks::pad_added), this);
  // The bin takes the element's floating reference, so webrtc_ is not unreferenced separately in
  // the destructor.
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  gst_element_sync_state_with_parent(webrtc_);
}

Peer::~Peer() {
  // Disconnecting by this first stops webrtcbin from calling into the Peer while it is torn down.
  g_signal_handlers_disconnect_by_data(webrtc_, this);
  gst_element_set_state(webrtc_, GST_STATE_NULL);
  gst_bin_remove(GST_BIN(pipeline_), webrtc_);
  // Removal drops the bin's reference to each element and the unref drops the one taken when it
  // was recorded.
  for (GstElement* element : elements_) {
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_), element);
    gst_object_unref(element);
  }
}

void Peer::add_audio_source(GstElement* opus_tee, std::uint32_t ssrc,
                            const std::string& stream_id) {
  GstElement* queue = gst_element_factory_make("queue", nullptr);
  // Leaky 2 drops the oldest buffers once 50 wait, so a peer that falls behind loses audio rather
  // than blocking the shared tee.
  g_object_set(queue, "leaky", 2, "max-size-buffers", 50, nullptr);
  GstElement* pay = gst_element_factory_make("rtpopuspay", nullptr);
  g_object_set(pay, "pt", 111, "ssrc", ssrc, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), queue, pay, nullptr);
  gst_element_link(queue, pay);
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
  // The offer is made before caps flow: the codec and the SSRC (which carries
  // the msid into the offer) come from the caps given here.
  GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio",
                                      "encoding-name", G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT,
                                      111, "clock-rate", G_TYPE_INT, 48000, "encoding-params",
                                      G_TYPE_STRING, "2", "ssrc", G_TYPE_UINT, ssrc, nullptr);
  GstPad* sink = gst_element_request_pad(webrtc_, templ, nullptr, caps);
  g_object_set(sink, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", caps, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(caps);
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_link(pay_src, sink);
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  // The new elements reach the pipeline's state before the tee is linked, so the first buffer
  // finds them ready.
  gst_element_sync_state_with_parent(pay);
  gst_element_sync_state_with_parent(queue);
  GstPad* tee_src = gst_element_request_pad_simple(opus_tee, "src_%u");
  GstPad* queue_sink = gst_element_get_static_pad(queue, "sink");
  // On failure the branch stays unlinked and a failure is posted, but the elements are still
  // recorded for the destructor.
  if (gst_pad_link(tee_src, queue_sink) != GST_PAD_LINK_OK) {
    Callbacks::fail(*this, "cannot link the Opus source");
  }
  gst_object_unref(queue_sink);
  gst_object_unref(tee_src);
  std::lock_guard lock(mutex_);
  elements_.push_back(GST_ELEMENT(gst_object_ref(queue)));
  elements_.push_back(GST_ELEMENT(gst_object_ref(pay)));
}

void Peer::create_offer() {
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr,
                        gst_promise_new_with_change_func(Callbacks::offer_created, this, nullptr));
}

namespace {
GstWebRTCSessionDescription* parse(GstWebRTCSDPType type, const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  // On a parse failure any partial message is freed; on success the message passes into the
  // description.
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    if (message != nullptr) gst_sdp_message_free(message);
    return nullptr;
  }
  return gst_webrtc_session_description_new(type, message);
}
}  // namespace

void Peer::apply_answer(const std::string& sdp) {
  GstWebRTCSessionDescription* answer = parse(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  if (answer == nullptr) return Callbacks::fail(*this, "the server's answer is not SDP");
  // No promise is given, so no callback follows applying the answer.
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

void Peer::apply_offer(const std::string& sdp) {
  GstWebRTCSessionDescription* offer = parse(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  if (offer == nullptr) return Callbacks::fail(*this, "the server's offer is not SDP");
  g_signal_emit_by_name(
      webrtc_, "set-remote-description", offer,
      gst_promise_new_with_change_func(Callbacks::remote_offer_set, this, nullptr));
  gst_webrtc_session_description_free(offer);
}

void Peer::add_candidate(unsigned mline, const std::string& candidate) {
  // An empty candidate string is dropped rather than passed to webrtcbin.
  if (candidate.empty()) return;
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

std::vector<std::shared_ptr<ReceivedTrack>> Peer::received() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the list; the tracks themselves are shared, so their packet counts keep
  // rising after the call.
  return received_;
}

}  // namespace ostrel::media::load
