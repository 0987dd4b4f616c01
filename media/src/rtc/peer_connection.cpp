#include "rtc/peer_connection.hpp"

#include "rtc/latency_probe.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/rtp/rtp.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <sodium.h>

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>

namespace ostrel::media::rtc {
namespace {

constexpr std::string_view kAudioLevelUri = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

// What the publisher connection needs from the client's offer, per m-line.
struct OfferMedia {
  std::string mid;
  std::string kind;
  std::string track_id;
  int audio_level_id = 0;
};

template <typename T>
void unref_object(T*& object) {
  if (object != nullptr) gst_object_unref(object);
  object = nullptr;
}

}  // namespace

struct PeerConnection::Bridge : std::enable_shared_from_this<PeerConnection::Bridge> {
  boost::asio::any_io_executor io;
  Events events;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;

  std::mutex mutex;  // guards what webrtcbin's threads read and add below
  std::vector<OfferMedia> offer;
  GstSDPMessage* offer_sdp = nullptr;
  // The latest offer restarts ICE (its credentials differ from the previous
  // one's): our answer must then bring fresh credentials too.
  bool ice_restart = false;
  // Our credentials since the last restart, which every later answer keeps:
  // webrtcbin would put its first ones back.
  std::string ice_ufrag;
  std::string ice_pwd;
  std::vector<GstElement*> tees;
  std::vector<GstWebRTCDataChannel*> remote_channels;
  GstElement* rtpbin = nullptr;  // webrtcbin's own, found at creation (publisher)
  // The SSRCs that the client's latest offer announces; read for every
  // received packet, so under a lock of its own.
  std::mutex ssrc_mutex;
  std::set<std::uint32_t> announced_ssrcs;
  std::atomic<bool> stray_reported{false};
  std::function<void()> on_channel_open;  // io thread only
  // ICE and DTLS are up: until then webrtcbin holds outgoing RTP back by
  // blocking the thread that pushes it.
  std::shared_ptr<std::atomic<bool>> transport_up = std::make_shared<std::atomic<bool>>(false);

  ~Bridge() {
    if (offer_sdp != nullptr) gst_sdp_message_free(offer_sdp);
  }

  // Runs `f` on the io thread unless the connection is gone by then.
  template <typename F>
  void post(F f) {
    boost::asio::post(io, [weak = weak_from_this(), f = std::move(f)]() mutable {
      if (auto self = weak.lock()) f(*self);
    });
  }
};

using Bridge = PeerConnection::Bridge;

namespace {

// Promise callbacks get a heap weak reference, freed with the promise.
GstPromise* promise_for(const std::shared_ptr<Bridge>& bridge, GstPromiseChangeFunc func) {
  return gst_promise_new_with_change_func(
      func, new std::weak_ptr<Bridge>(bridge),
      [](gpointer data) { delete static_cast<std::weak_ptr<Bridge>*>(data); });
}

std::shared_ptr<Bridge> bridge_of(gpointer data) {
  return static_cast<std::weak_ptr<Bridge>*>(data)->lock();
}

void fail(Bridge& bridge, std::string reason) {
  bridge.post([reason = std::move(reason)](Bridge& b) {
    if (b.events.on_failed) b.events.on_failed(reason);
  });
}

void stopped(Bridge& bridge, std::string reason) {
  bridge.post([reason = std::move(reason)](Bridge& b) {
    if (b.events.on_stopped) b.events.on_stopped(reason);
  });
}

std::vector<OfferMedia> read_offer(const GstSDPMessage* sdp) {
  std::vector<OfferMedia> media;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    OfferMedia entry;
    entry.kind = gst_sdp_media_get_media(m) ? gst_sdp_media_get_media(m) : "";
    if (const char* mid = gst_sdp_media_get_attribute_val(m, "mid")) entry.mid = mid;
    if (const char* msid = gst_sdp_media_get_attribute_val(m, "msid")) {
      const std::string_view value(msid);
      const auto space = value.find(' ');
      if (space != std::string_view::npos) entry.track_id = std::string(value.substr(space + 1));
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(m, a);
      if (std::string_view(attribute->key) != "extmap" || attribute->value == nullptr) continue;
      const std::string_view value(attribute->value);
      if (value.find(kAudioLevelUri) != std::string_view::npos)
        entry.audio_level_id = std::atoi(attribute->value);
    }
    media.push_back(std::move(entry));
  }
  return media;
}

// Every SSRC the offer's a=ssrc lines name (RTX ones included).
std::set<std::uint32_t> announced_ssrcs(const GstSDPMessage* sdp) {
  std::set<std::uint32_t> ssrcs;
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(sdp, i);
    for (guint a = 0; a < gst_sdp_media_attributes_len(m); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(m, a);
      if (std::string_view(attribute->key) != "ssrc" || attribute->value == nullptr) continue;
      ssrcs.insert(static_cast<std::uint32_t>(std::strtoul(attribute->value, nullptr, 10)));
    }
  }
  return ssrcs;
}

// The ICE username fragment of an SDP (media level, else session level).
std::string ice_ufrag(const GstSDPMessage* sdp) {
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    if (const char* ufrag =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, i), "ice-ufrag")) {
      return ufrag;
    }
  }
  const char* ufrag = gst_sdp_message_get_attribute_val(sdp, "ice-ufrag");
  return ufrag != nullptr ? ufrag : "";
}

std::string random_ice_chars(std::size_t length) {
  // RFC 8839 ice-char: ALPHA / DIGIT / "+" / "/".
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text(length, ' ');
  for (auto& c : text) c = kChars[randombytes_uniform(static_cast<std::uint32_t>(kChars.size()))];
  return text;
}

// Replaces every ice-ufrag and ice-pwd of `sdp`. webrtcbin (1.22) answers
// an ICE restart with the credentials it had; an answer to a restart must
// change them (RFC 8445 9), and webrtcbin hands the ones of the local
// description to its ICE agent.
void set_ice_credentials(GstSDPMessage* sdp, const std::string& ufrag, const std::string& pwd) {
  const auto renew = [&](auto attributes_len, auto get, auto replace, auto* owner) {
    for (guint a = 0; a < attributes_len(owner); ++a) {
      const GstSDPAttribute* attribute = get(owner, a);
      const std::string_view key(attribute->key);
      if (key != "ice-ufrag" && key != "ice-pwd") continue;
      GstSDPAttribute fresh;
      gst_sdp_attribute_set(&fresh, attribute->key, (key == "ice-ufrag" ? ufrag : pwd).c_str());
      replace(owner, a, &fresh);
    }
  };
  renew(gst_sdp_message_attributes_len, gst_sdp_message_get_attribute,
        gst_sdp_message_replace_attribute, sdp);
  for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    renew(gst_sdp_media_attributes_len, gst_sdp_media_get_attribute,
          gst_sdp_media_replace_attribute, media);
  }
}

// The one codec this server forwards for the m-line (Opus; VP8, else H.264),
// plus the audio-level extension, which webrtcbin answers only when asked.
GstCaps* preferred_codec(const GstSDPMedia* media, int audio_level_id) {
  const std::string_view kind =
      gst_sdp_media_get_media(media) ? gst_sdp_media_get_media(media) : "";
  const std::vector<std::string_view> wanted = kind == "audio"
                                                   ? std::vector<std::string_view>{"OPUS"}
                                                   : std::vector<std::string_view>{"VP8", "H264"};
  for (const auto name : wanted) {
    for (guint f = 0; f < gst_sdp_media_formats_len(media); ++f) {
      const int pt = std::atoi(gst_sdp_media_get_format(media, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(media, pt);
      if (caps == nullptr) continue;
      GstStructure* s = gst_caps_get_structure(caps, 0);
      const char* encoding = gst_structure_get_string(s, "encoding-name");
      bool usable = encoding != nullptr && g_ascii_strcasecmp(encoding, name.data()) == 0;
      if (usable && name == "H264") {
        const char* mode = gst_structure_get_string(s, "packetization-mode");
        usable = mode != nullptr && std::string_view(mode) == "1";
      }
      if (!usable) {
        gst_caps_unref(caps);
        continue;
      }
      gst_structure_set_name(s, "application/x-rtp");
      if (kind == "audio" && audio_level_id > 0) {
        const std::string field = "extmap-" + std::to_string(audio_level_id);
        gst_structure_set(s, field.c_str(), G_TYPE_STRING, std::string(kAudioLevelUri).c_str(),
                          nullptr);
      }
      return caps;
    }
  }
  return nullptr;
}

void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  static_cast<Bridge*>(data)->post([mline, candidate = std::string(candidate)](Bridge& b) {
    if (b.events.on_candidate) b.events.on_candidate(mline, candidate);
  });
}

// Our description, sent to the client once webrtcbin has applied it.
struct LocalDescription {
  std::weak_ptr<Bridge> bridge;
  const char* type;
  std::string sdp;
};

void on_local_description_applied(GstPromise* promise, gpointer data) {
  auto& applied = *static_cast<LocalDescription*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (const auto bridge = applied.bridge.lock()) {
    if (reply != nullptr && gst_structure_has_field(reply, "error")) {
      fail(*bridge, std::string("could not apply our own ") + applied.type);
    } else {
      bridge->post([type = applied.type, sdp = std::move(applied.sdp)](Bridge& b) {
        if (b.events.on_description) b.events.on_description(type, sdp);
      });
    }
  }
  gst_promise_unref(promise);
}

// The description goes to the client only after webrtcbin has applied it:
// applying an answer is what links a newly received m-line's RTP path, and a
// client that has the answer sends at once. A packet that reached the
// still-unlinked path would stop the connection's receiving task, ICE
// answers included, for good.
void on_local_description_set(Bridge& bridge, GstWebRTCSessionDescription* description,
                              const char* type) {
  gchar* text = gst_sdp_message_as_text(description->sdp);
  auto* applied = new LocalDescription{bridge.weak_from_this(), type, text};
  g_free(text);
  GstPromise* promise = gst_promise_new_with_change_func(
      on_local_description_applied, applied,
      [](gpointer data) { delete static_cast<LocalDescription*>(data); });
  g_signal_emit_by_name(bridge.webrtc, "set-local-description", description, promise);
}

// Asks the client for the audio-level extension under the offer's own id
// when webrtcbin left it out of the answer; the forwarding path reads it.
void add_audio_level(Bridge& bridge, GstSDPMessage* answer) {
  std::lock_guard lock(bridge.mutex);
  for (guint i = 0; i < gst_sdp_message_medias_len(answer) && i < bridge.offer.size(); ++i) {
    const int id = bridge.offer[i].audio_level_id;
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(answer, i));
    if (id <= 0 || std::string_view(gst_sdp_media_get_media(media)) != "audio") continue;
    bool present = false;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, a);
      present |= std::string_view(attribute->key) == "extmap" && attribute->value != nullptr &&
                 std::string_view(attribute->value).find(kAudioLevelUri) != std::string_view::npos;
    }
    if (present) continue;
    const std::string value = std::to_string(id) + " " + std::string(kAudioLevelUri);
    gst_sdp_media_add_attribute(media, "extmap", value.c_str());
  }
}

void on_answer_created(GstPromise* promise, gpointer data) {
  const auto bridge = bridge_of(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (bridge && reply != nullptr) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  if (bridge && answer != nullptr) {
    add_audio_level(*bridge, answer->sdp);
    {
      std::lock_guard lock(bridge->mutex);
      if (std::exchange(bridge->ice_restart, false)) {
        bridge->ice_ufrag = random_ice_chars(16);
        bridge->ice_pwd = random_ice_chars(32);
      }
      if (!bridge->ice_ufrag.empty()) {
        set_ice_credentials(answer->sdp, bridge->ice_ufrag, bridge->ice_pwd);
      }
    }
    on_local_description_set(*bridge, answer, "answer");
    gst_webrtc_session_description_free(answer);
  } else if (bridge) {
    fail(*bridge, "could not answer the offer");
  }
  gst_promise_unref(promise);
}

void on_offer_created(GstPromise* promise, gpointer data) {
  const auto bridge = bridge_of(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* offer = nullptr;
  if (bridge && reply != nullptr) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  if (bridge && offer != nullptr) {
    on_local_description_set(*bridge, offer, "offer");
    gst_webrtc_session_description_free(offer);
  } else if (bridge) {
    fail(*bridge, "could not create an offer");
  }
  gst_promise_unref(promise);
}

// The client's offer is applied: pick our codec per m-line, then answer.
void on_remote_offer_set(GstPromise* promise, gpointer data) {
  const auto bridge = bridge_of(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  if (bridge && reply != nullptr && gst_structure_has_field(reply, "error")) {
    fail(*bridge, "the offer was refused");
    gst_promise_unref(promise);
    return;
  }
  gst_promise_unref(promise);
  if (!bridge) return;
  {
    std::lock_guard lock(bridge->mutex);
    GArray* transceivers = nullptr;
    g_signal_emit_by_name(bridge->webrtc, "get-transceivers", &transceivers);
    for (guint i = 0; transceivers != nullptr && i < transceivers->len; ++i) {
      auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      guint mline = 0;
      g_object_get(transceiver, "mlineindex", &mline, nullptr);
      if (bridge->offer_sdp == nullptr || mline >= gst_sdp_message_medias_len(bridge->offer_sdp)) {
        continue;
      }
      const int level_id = mline < bridge->offer.size() ? bridge->offer[mline].audio_level_id : 0;
      GstCaps* caps =
          preferred_codec(gst_sdp_message_get_media(bridge->offer_sdp, mline), level_id);
      if (caps != nullptr) {
        g_object_set(transceiver, "codec-preferences", caps, nullptr);
        gst_caps_unref(caps);
      }
    }
    if (transceivers != nullptr) g_array_unref(transceivers);
  }
  g_signal_emit_by_name(bridge->webrtc, "create-answer", nullptr,
                        promise_for(bridge, on_answer_created));
}

GstPadProbeReturn measure_audio_level(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& [meter, id] = *static_cast<std::pair<std::shared_ptr<AudioLevelMeter>, int>*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (buffer == nullptr || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return GST_PAD_PROBE_OK;
  gpointer bytes = nullptr;
  guint size = 0;
  if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, static_cast<guint8>(id), 0, &bytes,
                                                  &size) &&
      size >= 1) {
    const std::uint32_t level = static_cast<const guint8*>(bytes)[0] & 0x7f;
    meter->packets.fetch_add(1, std::memory_order_relaxed);
    // Louder than -50 dBov counts as speech for the active-speaker window.
    if (level < 50) meter->loud_packets.fetch_add(1, std::memory_order_relaxed);
    std::uint32_t loudest = meter->loudest.load(std::memory_order_relaxed);
    while (level < loudest &&
           !meter->loudest.compare_exchange_weak(loudest, level, std::memory_order_relaxed)) {
    }
  }
  gst_rtp_buffer_unmap(&rtp);
  return GST_PAD_PROBE_OK;
}

// Whether a received packet may go on to webrtcbin's rtpbin: RTP only on an
// SSRC that the client's offer announced. webrtcbin 1.22 cannot place a
// stream of any other SSRC (its rtpbin pad-added handler finds no
// transceiver and dereferences it), which would end the whole process.
bool announced(Bridge& bridge, GstBuffer* buffer) {
  guint8 header[12];
  if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return true;
  const int payload_type = header[1] & 0x7f;
  if (payload_type >= 64 && payload_type <= 95) return true;  // RTCP (RFC 5761)
  const std::uint32_t ssrc = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                             (std::uint32_t{header[10]} << 8) | std::uint32_t{header[11]};
  {
    std::lock_guard lock(bridge.ssrc_mutex);
    if (bridge.announced_ssrcs.contains(ssrc)) return true;
  }
  if (!bridge.stray_reported.exchange(true)) {
    std::cerr << "ostrel-media: dropping RTP on SSRC " << ssrc
              << ", which no offer announced (reported once per connection)\n";
  }
  return false;
}

GstPadProbeReturn drop_unannounced(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& bridge = *static_cast<Bridge*>(data);
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    return announced(bridge, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_OK
                                                              : GST_PAD_PROBE_DROP;
  }
  if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) == 0) return GST_PAD_PROBE_OK;
  GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
  bool all = true;
  for (guint i = 0; all && i < gst_buffer_list_length(list); ++i) {
    all = announced(bridge, gst_buffer_list_get(list, i));
  }
  if (all) return GST_PAD_PROBE_OK;
  list = gst_buffer_list_make_writable(list);
  gst_buffer_list_foreach(
      list,
      [](GstBuffer** buffer, guint, gpointer user) -> gboolean {
        if (!announced(*static_cast<Bridge*>(user), *buffer)) {
          gst_buffer_unref(*buffer);
          *buffer = nullptr;  // removes it from the list
        }
        return TRUE;
      },
      &bridge);
  GST_PAD_PROBE_INFO_DATA(info) = list;
  return GST_PAD_PROBE_OK;
}

// rtpbin's receiving pad for the bundle appears once the client's offer is applied.
void on_rtpbin_pad_added(GstElement*, GstPad* pad, gpointer data) {
  gchar* name = gst_pad_get_name(pad);
  const bool receives_rtp = g_str_has_prefix(name, "recv_rtp_sink_");
  g_free(name);
  if (!receives_rtp) return;
  gst_pad_add_probe(
      pad, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      drop_unannounced, data, nullptr);
}

GstElement* find_rtpbin(GstElement* webrtc) {
  GstIterator* found = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtc), "rtpbin");
  GValue item = G_VALUE_INIT;
  GstElement* rtpbin = nullptr;
  if (gst_iterator_next(found, &item) == GST_ITERATOR_OK) {
    rtpbin = GST_ELEMENT(g_value_get_object(&item));  // owned by webrtcbin
    g_value_unset(&item);
  }
  gst_iterator_free(found);
  return rtpbin;
}

// A publisher's track starts to arrive: feed it into a tee that subscribers
// branch from, and tell the room which track of the offer it is.
void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(pad, "transceiver", &transceiver, nullptr);
  gchar* mid = nullptr;
  if (transceiver != nullptr) g_object_get(transceiver, "mid", &mid, nullptr);
  const std::string mid_text = mid ? mid : "";
  g_free(mid);
  unref_object(transceiver);

  OfferMedia media;
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  {
    std::lock_guard lock(bridge->mutex);
    for (const auto& entry : bridge->offer) {
      if (entry.mid == mid_text) media = entry;
    }
    bridge->tees.push_back(GST_ELEMENT(gst_object_ref(tee)));
  }
  gst_bin_add(GST_BIN(bridge->pipeline), tee);
  gst_element_sync_state_with_parent(tee);
  GstPad* tee_sink = gst_element_get_static_pad(tee, "sink");
  gst_pad_link(pad, tee_sink);
  gst_object_unref(tee_sink);

  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  std::string mime;
  const char* encoding =
      gst_caps_get_size(caps) > 0
          ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name")
          : nullptr;
  if (encoding != nullptr) {
    gchar* lower = g_ascii_strdown(encoding, -1);
    mime = media.kind + "/" + lower;
    g_free(lower);
  }
  std::shared_ptr<AudioLevelMeter> meter;
  if (media.kind == "audio" && media.audio_level_id > 0) {
    meter = std::make_shared<AudioLevelMeter>();
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER, measure_audio_level,
        new std::pair<std::shared_ptr<AudioLevelMeter>, int>(meter, media.audio_level_id),
        [](gpointer p) {
          delete static_cast<std::pair<std::shared_ptr<AudioLevelMeter>, int>*>(p);
        });
  }
  gst_object_ref(tee);
  bridge->post([incoming = IncomingMedia{mid_text, media.track_id, media.kind, mime, tee, caps,
                                         meter}](Bridge& b) mutable {
    if (b.events.on_media) {
      b.events.on_media(incoming);
    } else {
      release_media(incoming);
    }
  });
}

void on_message_data(GstWebRTCDataChannel* channel, GBytes* data, gpointer user) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  gsize size = 0;
  const auto* bytes = static_cast<const char*>(g_bytes_get_data(data, &size));
  static_cast<Bridge*>(user)->post([label = std::string(label ? label : ""),
                                    payload = std::string(bytes ? bytes : "", size)](Bridge& b) {
    if (b.events.on_data) b.events.on_data(label, payload);
  });
  g_free(label);
}

void on_data_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  g_signal_connect(channel, "on-message-data", G_CALLBACK(on_message_data), bridge);
  std::lock_guard lock(bridge->mutex);
  bridge->remote_channels.push_back(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)));
}

void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    static_cast<Bridge*>(data)->transport_up->store(true);
  }
}

void send_without_clock(GstBin*, GstBin*, GstElement* element, gpointer) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory != nullptr &&
      std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "clocksync") {
    g_object_set(element, "sync", FALSE, nullptr);
  }
}

void on_ice_state(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtc, "ice-connection-state", &state, nullptr);
  if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
    fail(*static_cast<Bridge*>(data), "ICE failed");
  }
}

}  // namespace

bool prepare_peer_connections() {
  for (const char* name : {"webrtcbin", "dtlsdec"}) {
    GstElement* element = gst_element_factory_make(name, nullptr);
    if (element == nullptr) return false;
    gst_object_unref(gst_object_ref_sink(element));
  }
  return true;
}

void release_media(IncomingMedia& media) {
  if (media.caps != nullptr) gst_caps_unref(media.caps);
  if (media.tee != nullptr) gst_object_unref(media.tee);
  media.caps = nullptr;
  media.tee = nullptr;
}

namespace {

// webrtcbin's key to its connection (a weak reference to the Bridge).
GQuark bridge_quark() {
  static const GQuark quark = g_quark_from_static_string("ostrel-peer-connection");
  return quark;
}

// The connection whose webrtcbin holds `object`, if it is still there.
std::shared_ptr<Bridge> owner_of(GstObject* object) {
  GstObject* current = GST_OBJECT(gst_object_ref(object));
  while (current != nullptr) {
    if (auto* weak = static_cast<std::weak_ptr<Bridge>*>(
            g_object_get_qdata(G_OBJECT(current), bridge_quark()))) {
      auto bridge = weak->lock();
      gst_object_unref(current);
      return bridge;
    }
    GstObject* parent = gst_object_get_parent(current);
    gst_object_unref(current);
    current = parent;
  }
  return nullptr;
}

bool is_ice_source(GstObject* object) {
  if (!GST_IS_ELEMENT(object)) return false;
  GstElementFactory* factory = gst_element_get_factory(GST_ELEMENT(object));
  return factory != nullptr &&
         std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "nicesrc";
}

// Nobody pops the pipeline's bus, so every message is dropped here, on the
// thread that posts it; errors and warnings are logged first. An error from
// a connection's ICE source means its receiving task has stopped: it reads
// the connection's socket, ICE checks included, so the connection is dead
// for good and its owner is told.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer) {
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) return GST_BUS_DROP;
  GError* error = nullptr;
  gchar* debug = nullptr;
  if (type == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  std::string detail = debug != nullptr ? debug : "";
  for (auto& c : detail) c = c == '\n' ? ' ' : c;
  const std::string what = error != nullptr ? error->message : "";
  gchar* path = gst_object_get_path_string(GST_MESSAGE_SRC(message));
  std::cerr << "ostrel-media: GStreamer " << (type == GST_MESSAGE_ERROR ? "error" : "warning")
            << " from " << path << ": " << what << " (" << detail << ")\n";
  g_free(path);
  g_free(debug);
  if (error != nullptr) g_error_free(error);

  if (type == GST_MESSAGE_ERROR && is_ice_source(GST_MESSAGE_SRC(message))) {
    if (const auto bridge = owner_of(GST_MESSAGE_SRC(message))) {
      stopped(*bridge, "receiving stopped: " + what);
    }
  }
  return GST_BUS_DROP;
}

}  // namespace

Pipeline::Pipeline() : pipeline_(gst_pipeline_new(nullptr)) {
  GstBus* bus = gst_element_get_bus(pipeline_);
  gst_bus_set_sync_handler(bus, on_bus_message, nullptr, nullptr);
  gst_object_unref(bus);
  watch_forwarding_latency(pipeline_);
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
}

Pipeline::~Pipeline() {
  gst_element_set_state(pipeline_, GST_STATE_NULL);
  gst_object_unref(pipeline_);
}

PeerConnection::PeerConnection(Pipeline& pipeline, Role role, boost::asio::any_io_executor io,
                               const IceSettings& ice, Events events)
    : pipeline_(pipeline.get()),
      webrtc_(gst_element_factory_make("webrtcbin", nullptr)),
      role_(role),
      bridge_(std::make_shared<Bridge>()) {
  bridge_->io = std::move(io);
  bridge_->events = std::move(events);
  bridge_->pipeline = pipeline_;
  bridge_->webrtc = webrtc_;
  g_object_set_qdata_full(G_OBJECT(webrtc_), bridge_quark(), new std::weak_ptr<Bridge>(bridge_),
                          [](gpointer data) { delete static_cast<std::weak_ptr<Bridge>*>(data); });

  // One transport for everything, as the client bundles; no jitter buffer
  // delay, since RTP is only passed on.
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 0,
               nullptr);
  GObject* ice_agent = nullptr;
  g_object_get(webrtc_, "ice-agent", &ice_agent, nullptr);
  if (ice_agent != nullptr) {
    g_object_set(ice_agent, "ice-tcp", FALSE, nullptr);
    NiceAgent* agent = nullptr;
    g_object_get(ice_agent, "agent", &agent, nullptr);
    // No UPnP port mapping: libnice would look for a router on every
    // gathering and hold the candidates back until it answers or times out.
    if (agent != nullptr) g_object_set(agent, "upnp", FALSE, nullptr);
    for (const auto& text : ice.addresses) {
      NiceAddress address;
      nice_address_init(&address);
      if (agent != nullptr && nice_address_set_from_string(&address, text.c_str())) {
        nice_agent_add_local_address(agent, &address);
      }
    }
    if (agent != nullptr) g_object_unref(agent);
    g_object_unref(ice_agent);
  }

  // webrtcbin paces what it sends by the clock (a clocksync before each
  // sending m-line), which holds a forwarded packet until its timestamp from
  // the publisher's side comes due: tens of milliseconds, more under load. A
  // forwarder sends each packet the moment it has it.
  g_signal_connect(webrtc_, "deep-element-added", G_CALLBACK(send_without_clock), nullptr);
  Bridge* raw = bridge_.get();
  g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate), raw);
  g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_ice_state), raw);
  g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_connection_state), raw);
  if (role_ == Role::Publisher) {
    bridge_->rtpbin = find_rtpbin(webrtc_);
    if (bridge_->rtpbin != nullptr) {
      g_signal_connect(bridge_->rtpbin, "pad-added", G_CALLBACK(on_rtpbin_pad_added), raw);
    } else {
      std::cerr
          << "ostrel-media: webrtcbin has no rtpbin; RTP on unannounced SSRCs is not held off\n";
    }
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added), raw);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(on_data_channel), raw);
  }
  gst_bin_add(GST_BIN(pipeline_), webrtc_);
  gst_element_sync_state_with_parent(webrtc_);

  if (role_ == Role::Subscriber) {
    // The client reads the server's data by these labels.
    GstStructure* reliable =
        gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
    GstStructure* lossy = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                            FALSE, "max-retransmits", G_TYPE_INT, 0, nullptr);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "_reliable", reliable, &reliable_);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "_lossy", lossy, &lossy_);
    gst_structure_free(reliable);
    gst_structure_free(lossy);
    for (auto* channel : {reliable_, lossy_}) {
      if (channel == nullptr) continue;
      g_signal_connect(channel, "notify::ready-state",
                       G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) {
                         static_cast<Bridge*>(data)->post([](Bridge& b) {
                           if (b.on_channel_open) b.on_channel_open();
                         });
                       }),
                       bridge_.get());
    }
    bridge_->on_channel_open = [this] { flush_unsent(); };
  }
}

PeerConnection::~PeerConnection() {
  // Every forwarding branch leaves its publisher's tee before webrtcbin stops:
  // a stopping webrtcbin answers FLUSHING, which a branch still on the tee
  // passes back up and which pauses the publisher's receiving chain, ICE source
  // included, so the publisher drops out.
  for (const auto& [handle, forward] : std::map<int, Forward>(forwards_)) remove_track(handle);
  gst_element_set_state(webrtc_, GST_STATE_NULL);
  g_signal_handlers_disconnect_by_data(webrtc_, bridge_.get());
  if (bridge_->rtpbin != nullptr)
    g_signal_handlers_disconnect_by_data(bridge_->rtpbin, bridge_.get());
  {
    std::lock_guard lock(bridge_->mutex);
    for (auto* channel : bridge_->remote_channels) {
      g_signal_handlers_disconnect_by_data(channel, bridge_.get());
      g_object_unref(channel);
    }
    bridge_->remote_channels.clear();
    for (auto* tee : bridge_->tees) {
      gst_element_set_state(tee, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline_), tee);
      gst_object_unref(tee);
    }
    bridge_->tees.clear();
  }
  for (auto* channel : {reliable_, lossy_}) {
    if (channel != nullptr) g_signal_handlers_disconnect_by_data(channel, bridge_.get());
  }
  if (reliable_ != nullptr) g_object_unref(reliable_);
  if (lossy_ != nullptr) g_object_unref(lossy_);
  gst_bin_remove(GST_BIN(pipeline_), webrtc_);
}

void PeerConnection::apply_offer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || message == nullptr ||
      gst_sdp_message_medias_len(message) == 0) {
    if (message != nullptr) gst_sdp_message_free(message);
    fail(*bridge_, "the offer is not valid SDP");
    return;
  }
  {
    std::lock_guard lock(bridge_->mutex);
    bridge_->offer = read_offer(message);
    std::lock_guard ssrc_lock(bridge_->ssrc_mutex);
    bridge_->announced_ssrcs = announced_ssrcs(message);
    bridge_->ice_restart =
        bridge_->offer_sdp != nullptr && ice_ufrag(bridge_->offer_sdp) != ice_ufrag(message);
    if (bridge_->offer_sdp != nullptr) gst_sdp_message_free(bridge_->offer_sdp);
    gst_sdp_message_copy(message, &bridge_->offer_sdp);
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  g_signal_emit_by_name(webrtc_, "set-remote-description", offer,
                        promise_for(bridge_, on_remote_offer_set));
  gst_webrtc_session_description_free(offer);
}

namespace {
GstWebRTCDataChannelState ready_state(GstWebRTCDataChannel* channel) {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  if (channel != nullptr) g_object_get(channel, "ready-state", &state, nullptr);
  return state;
}

bool closing_or_closed(GstWebRTCDataChannel* channel) {
  const auto state = ready_state(channel);
  return channel != nullptr && (state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSING ||
                                state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED);
}

bool is_open(GstWebRTCDataChannel* channel) {
  return ready_state(channel) == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}
}  // namespace

void PeerConnection::create_offer() {
  // Once every data channel has closed, webrtcbin leaves the data m-line
  // (the first of a subscriber's) out of its next offer; every track m-line
  // after it then sits one place early, and webrtcbin aborts the process on
  // that. A client that closed a channel cannot get the room's data either:
  // only a fresh connection heals it.
  if (closing_or_closed(reliable_) || closing_or_closed(lossy_)) {
    stopped(*bridge_, "the client closed a data channel");
    return;
  }
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise_for(bridge_, on_offer_created));
}

void PeerConnection::apply_answer(const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || message == nullptr) {
    if (message != nullptr) gst_sdp_message_free(message);
    fail(*bridge_, "the answer is not valid SDP");
    return;
  }
  GstWebRTCSessionDescription* answer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
  g_signal_emit_by_name(webrtc_, "set-remote-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
}

void PeerConnection::add_candidate(unsigned mline, const std::string& candidate) {
  if (candidate.empty()) return;  // end of candidates
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
}

void PeerConnection::send_data(bool reliable, const std::string& bytes) {
  GstWebRTCDataChannel* channel = reliable ? reliable_ : lossy_;
  if (!is_open(channel)) {
    // A participant who has just joined gets what was sent meanwhile.
    constexpr std::size_t kMaxUnsentBytes = 1 << 20;
    if (unsent_bytes_ + bytes.size() <= kMaxUnsentBytes) {
      unsent_bytes_ += bytes.size();
      unsent_.emplace_back(reliable, bytes);
    }
    return;
  }
  flush_unsent();
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  g_signal_emit_by_name(channel, "send-data", data);
  g_bytes_unref(data);
}

void PeerConnection::flush_unsent() {
  auto waiting = std::move(unsent_);
  unsent_.clear();
  unsent_bytes_ = 0;
  for (auto& [reliable, bytes] : waiting) send_data(reliable, bytes);
}

// The publisher's streaming thread pushes every packet through all of its
// tee's branches in turn, so no branch may ever make it wait: a branch passes
// packets only once webrtcbin sends them on at once, that is when its m-line
// is negotiated (webrtcbin blocks a sink pad until then) and the connection's
// DTLS is up (its transport blocks until then), and not while it is held.
struct PeerConnection::Gate {
  explicit Gate(GstPad* sink, std::shared_ptr<const std::atomic<bool>> up)
      : sink_pad(GST_PAD(gst_object_ref(sink))), transport_up(std::move(up)) {}
  ~Gate() { gst_object_unref(sink_pad); }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  bool passes() {
    if (held.load(std::memory_order_relaxed)) return false;
    if (open.load(std::memory_order_acquire)) return true;
    // webrtcbin never blocks a sink pad again once it has let it through.
    if (!transport_up->load() || gst_pad_is_blocked(sink_pad)) return false;
    open.store(true, std::memory_order_release);
    return true;
  }

  GstPad* sink_pad;
  std::shared_ptr<const std::atomic<bool>> transport_up;
  std::atomic<bool> open{false};
  std::atomic<bool> held{false};
};

int PeerConnection::add_track(const IncomingMedia& media, const std::string& stream_id) {
  Forward forward{};
  forward.tee = media.tee;
  GstPadTemplate* templ =
      gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(webrtc_), "sink_%u");
  forward.sink_pad = gst_element_request_pad(webrtc_, templ, nullptr, media.caps);
  g_object_set(forward.sink_pad, "msid", stream_id.c_str(), nullptr);
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(forward.sink_pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", media.caps, nullptr);
    gst_object_unref(transceiver);
  }

  forward.gate = std::make_shared<Gate>(forward.sink_pad, bridge_->transport_up);
  forward.tee_pad = gst_element_request_pad_simple(forward.tee, "src_%u");
  gst_pad_add_probe(
      forward.tee_pad,
      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      [](GstPad*, GstPadProbeInfo*, gpointer data) {
        const auto& gate = *static_cast<std::shared_ptr<Gate>*>(data);
        return gate->passes() ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
      },
      new std::shared_ptr<Gate>(forward.gate),
      [](gpointer data) { delete static_cast<std::shared_ptr<Gate>*>(data); });
  gst_pad_link(forward.tee_pad, forward.sink_pad);

  gst_object_ref(forward.tee);
  const int handle = next_forward_++;
  forwards_.emplace(handle, forward);
  return handle;
}

void PeerConnection::hold_track(int handle, bool held) {
  if (const auto it = forwards_.find(handle); it != forwards_.end()) {
    it->second.gate->held.store(held);
  }
}

void PeerConnection::remove_track(int handle) {
  const auto it = forwards_.find(handle);
  if (it == forwards_.end()) return;
  Forward forward = it->second;
  forwards_.erase(it);

  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(forward.sink_pad, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_INACTIVE, nullptr);
    gst_object_unref(transceiver);
  }
  // Closed first, so that no packet is on its way in while the pads part.
  forward.gate->held.store(true);
  gst_pad_unlink(forward.tee_pad, forward.sink_pad);
  gst_element_release_request_pad(forward.tee, forward.tee_pad);
  gst_object_unref(forward.tee_pad);
  // The m-line stays (inactive) for the rest of the session, as m-lines are never reused.
  gst_object_unref(forward.sink_pad);
  gst_object_unref(forward.tee);
}

std::vector<int> PeerConnection::tracks_fed_by(GstElement* tee) const {
  std::vector<int> handles;
  for (const auto& [handle, forward] : forwards_) {
    if (forward.tee == tee) handles.push_back(handle);
  }
  return handles;
}

}  // namespace ostrel::media::rtc
