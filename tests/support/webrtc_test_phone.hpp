#pragma once
// Test and benchmark helper: a phone made of a webrtcbin, driven synchronously by its caller,
// with no STUN server. It offers, opens the data channel "files" and records what arrives on it.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "webrtc/sctp_stop.hpp"

namespace calvenmoor::testing {

// The phone's side, driven synchronously from the caller's thread.
class WebRtcTestPhone {
 public:
  // Each piece of a binary message as the receiving webrtcbin hands it over (a large message
  // comes in several pieces), on the stack's thread.
  using BinarySink = std::function<void(std::string_view piece)>;

  WebRtcTestPhone() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&WebRtcTestPhone::on_candidate), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "files", nullptr, &channel_);
    g_signal_connect(channel_, "on-message-string", G_CALLBACK(&WebRtcTestPhone::on_text), this);
    g_signal_connect(channel_, "on-message-data", G_CALLBACK(&WebRtcTestPhone::on_data), this);
  }
  ~WebRtcTestPhone() {
    thaw();  // the pipeline stops only once its threads return
    stop_sctp_input(webrtc_);  // what the PC still sends goes no further
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    g_signal_handlers_disconnect_by_data(channel_, this);
    g_object_unref(channel_);
    gst_object_unref(pipeline_);
  }
  WebRtcTestPhone(const WebRtcTestPhone&) = delete;
  WebRtcTestPhone& operator=(const WebRtcTestPhone&) = delete;

  std::string create_offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    // Like the phones, this one takes messages larger than the 64 KiB default.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(offer->sdp, 0));
    gst_sdp_media_add_attribute(media, "max-message-size", "1048576");
    set_description("set-local-description", offer);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    return out;
  }
  void set_answer(const std::string& sdp) {
    GstSDPMessage* message = nullptr;
    gst_sdp_message_new_from_text(sdp.c_str(), &message);
    GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, message);
    set_description("set-remote-description", answer);
    gst_webrtc_session_description_free(answer);
  }
  // The mid of a media line of the phone's own offer.
  std::string mid_of(unsigned mline) {
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc_, "local-description", &local, nullptr);
    std::string mid;
    if (local && mline < gst_sdp_message_medias_len(local->sdp)) {
      const gchar* value = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(local->sdp, mline), "mid");
      mid = value ? value : "";
    }
    if (local) gst_webrtc_session_description_free(local);
    return mid;
  }
  void add_candidate(unsigned mline, const std::string& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, candidate.c_str());
  }
  std::vector<std::pair<unsigned, std::string>> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }
  bool gathering_complete() {
    GstWebRTCICEGatheringState state{};
    g_object_get(webrtc_, "ice-gathering-state", &state, nullptr);
    return state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE;
  }
  bool channel_open() {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  bool channel_closed() {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  }
  // The phone closes its channel in order, as an app does before it goes.
  void close_channel() { gst_webrtc_data_channel_close(channel_); }
  // The phone's SCTP stack ends the association with an ABORT, as a browser's does when its
  // page closes the connection: its receiving element stops while the sending one still runs.
  void abort_association() {
    GstElement* decoder = sctp_decoder();
    if (!decoder) return;
    stop_sctp_input(webrtc_);  // what the PC still sends goes no further
    // While the decoder stops, the association is still up, and the channel's close that the
    // stop sets off can make the decoder a new output pad: its task would wait for data for
    // ever and hold the stop. Such a pad is flushed as it comes, and the flush stays here.
    GstPad* input = gst_element_get_static_pad(decoder, "sink");
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_EVENT_UPSTREAM,
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
          return GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_START ? GST_PAD_PROBE_DROP
                                                                                        : GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    gst_object_unref(input);
    const gulong flush_new_pads = g_signal_connect(
        decoder, "pad-added",
        G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer) { gst_pad_send_event(pad, gst_event_new_flush_start()); }),
        nullptr);
    gst_element_set_locked_state(decoder, TRUE);
    gst_element_set_state(decoder, GST_STATE_NULL);
    g_signal_handler_disconnect(decoder, flush_new_pads);
    gst_object_unref(decoder);
  }
  void send_text(const std::string& text) { gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr); }
  void send_binary(const std::string& bytes) {
    GBytes* data = g_bytes_new(bytes.data(), bytes.size());
    gst_webrtc_data_channel_send_data_full(channel_, data, nullptr);
    g_bytes_unref(data);
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // The binary pieces received so far, unless a sink takes them.
  std::vector<std::string> received_binary() {
    std::lock_guard lock(mutex_);
    return binary_;
  }
  void set_binary_sink(BinarySink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
  }
  // The phone stops taking data, like one that vanished without a word: the stack's thread
  // that hands over a binary message waits until `thaw`, so nothing more is acknowledged.
  void freeze() {
    std::lock_guard lock(freeze_mutex_);
    frozen_ = true;
  }
  void thaw() {
    std::lock_guard lock(freeze_mutex_);
    frozen_ = false;
    thawed_.notify_all();
  }

 private:
  // The phone's SCTP decoder (a reference), once its association exists; else null.
  GstElement* sctp_decoder() {
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    GstElement* decoder = nullptr;
    while (!decoder && gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory && std::string_view(GST_OBJECT_NAME(factory)) == "sctpdec") decoder = GST_ELEMENT(gst_object_ref(element));
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return decoder;
  }
  void set_description(const char* signal, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, signal, description, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
  }
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* phone = static_cast<WebRtcTestPhone*>(self);
    std::lock_guard lock(phone->mutex_);
    if (candidate && *candidate) phone->candidates_.emplace_back(mline, candidate);
  }
  static void on_text(GstWebRTCDataChannel*, gchar* text, gpointer self) {
    auto* phone = static_cast<WebRtcTestPhone*>(self);
    std::lock_guard lock(phone->mutex_);
    phone->received_.emplace_back(text ? text : "");
  }
  static void on_data(GstWebRTCDataChannel*, GBytes* bytes, gpointer self) {
    auto* phone = static_cast<WebRtcTestPhone*>(self);
    {
      std::unique_lock lock(phone->freeze_mutex_);
      phone->thawed_.wait(lock, [phone] { return !phone->frozen_; });
    }
    gsize size = 0;
    const char* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes, &size)) : nullptr;
    std::lock_guard lock(phone->mutex_);
    const std::string_view piece(data ? data : "", size);
    if (phone->sink_) {
      phone->sink_(piece);
    } else {
      phone->binary_.emplace_back(piece);
    }
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<unsigned, std::string>> candidates_;
  std::vector<std::string> received_;
  std::vector<std::string> binary_;
  BinarySink sink_;
  std::mutex freeze_mutex_;
  std::condition_variable thawed_;
  bool frozen_ = false;
};

}  // namespace calvenmoor::testing
