#pragma once
// Test and benchmark helper: the program's peer connection and a phone made of a second
// webrtcbin in the same process, over the namespace's own interfaces with no STUN server. The
// phone offers and opens the data channel; the signaling between the two is relayed here.
#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API
#endif
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "files/transfer_registry.hpp"
#include "identity/sealing.hpp"
#include "support/eventually.hpp"
#include "util/runtime.hpp"
#include "webrtc/offers.hpp"
#include "webrtc/peer_connection.hpp"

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
  bool channel_open() {
    GstWebRTCDataChannelState state{};
    g_object_get(channel_, "ready-state", &state, nullptr);
    return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
  }
  void send_text(const std::string& text) { gst_webrtc_data_channel_send_string_full(channel_, text.c_str(), nullptr); }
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

 private:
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
};

// The PC's side (a CryptoState with one pinned, associated phone "phone-1", its runtime, a
// signaling connection in room "004217" and the offer handler) and the phone, connected.
class WebRtcLoopback {
 public:
  WebRtcLoopback(const std::filesystem::path& shared_root, const std::filesystem::path& trusted_file)
      : runtime_(std::move(*ProgramRuntime::create(2))), strand_(boost::asio::make_strand(runtime_->executor())) {
    gst_init(nullptr, nullptr);
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    randombytes_buf(phone_secret_.data(), phone_secret_.size());
    state_ = std::make_shared<CryptoState>("test-pc", "004217", secret, TrustedDeviceStore(trusted_file),
                                           PeerMap{{"phone-1", derive_public_key(phone_secret_)}},
                                           std::vector<std::filesystem::path>{shared_root}, false,
                                           new_transfer_registry());
    state_->webrtc_peer_id.set("phone-1");
    connection_ = std::make_unique<SignalingConnection>();
    connection_->room = "004217";
    auto [sender, receiver] = SignalingQueue::create(strand_, SIGNALING_OUTBOUND_CAPACITY);
    connection_->queue = std::move(sender);
    boost::asio::co_spawn(strand_, [this, receiver = std::move(receiver)]() mutable -> boost::asio::awaitable<void> {
      while (auto value = co_await receiver.receive()) {
        std::lock_guard lock(signaling_mutex_);
        to_phone_.push_back(std::move(*value));
      }
      drained_ = true;
    }, boost::asio::detached);
    offers_ = std::make_shared<WebRtcOffers>(state_, "", runtime_->executor());
    phone_.emplace();
  }
  ~WebRtcLoopback() { stop(); }
  WebRtcLoopback(const WebRtcLoopback&) = delete;
  WebRtcLoopback& operator=(const WebRtcLoopback&) = delete;

  const std::shared_ptr<CryptoState>& state() const { return state_; }
  WebRtcTestPhone& phone() { return *phone_; }
  BoxKey phone_key() const { return *box_key(phone_secret_, state_->public_key); }
  // Every signaling message the PC sent to the phone so far.
  const std::vector<Json>& relayed() const { return relayed_; }

  // The phone offers; answer and candidates are relayed both ways until the phone's channel is
  // open and the PC has its outbound queue. False when that did not happen within `limit`.
  bool connect(std::chrono::seconds limit) {
    const Json offer{{"type", "offer"}, {"sdp", phone_->create_offer()}};
    boost::asio::co_spawn(strand_, offers_->handle_offer(offer, *connection_), boost::asio::use_future).get();
    bool answered = false;
    return eventually([&] {
      std::vector<Json> messages;
      {
        std::lock_guard lock(signaling_mutex_);
        messages = std::exchange(to_phone_, {});
      }
      for (const auto& message : messages) {
        if (message["type"] == "answer") {
          phone_->set_answer(message["sdp"]);
          answered = true;
        } else if (message["type"] == "ice-candidate") {
          phone_->add_candidate(message["candidate"]["sdpMLineIndex"], message["candidate"]["candidate"]);
        }
        relayed_.push_back(message);
      }
      for (const auto& [mline, line] : phone_->take_candidates()) {
        const Json candidate{{"type", "ice-candidate"},
                             {"candidate", {{"candidate", line}, {"sdpMid", phone_->mid_of(mline)}, {"sdpMLineIndex", mline}}}};
        boost::asio::co_spawn(strand_, offers_->handle_remote_ice_candidate(candidate, *connection_),
                              boost::asio::use_future).get();
      }
      return answered && phone_->channel_open() && state_->webrtc_outbound->copy().has_value();
    }, limit);
  }

  // Closes the peer connection and the phone, then lets every queue drain while the runtime
  // still runs. True when the signaling queue's consumer saw its end.
  bool stop() {
    if (!runtime_) return stopped_cleanly_;
    boost::asio::co_spawn(strand_, [this]() -> boost::asio::awaitable<void> {
      auto slot = co_await connection_->current_peer_connection.write();
      if (*slot) (*slot)->close();
      *slot = nullptr;
    }, boost::asio::use_future).get();
    phone_.reset();
    state_->webrtc_outbound->set(std::nullopt);
    connection_.reset();
    stopped_cleanly_ = eventually([&] { return drained_.load(); });
    runtime_.reset();
    return stopped_cleanly_;
  }

 private:
  std::unique_ptr<ProgramRuntime> runtime_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  SecretKey phone_secret_{};
  std::shared_ptr<CryptoState> state_;
  std::unique_ptr<SignalingConnection> connection_;
  std::mutex signaling_mutex_;
  std::vector<Json> to_phone_;
  std::vector<Json> relayed_;
  std::atomic<bool> drained_{false};
  bool stopped_cleanly_ = false;
  std::shared_ptr<WebRtcOffers> offers_;
  std::optional<WebRtcTestPhone> phone_;
};

}  // namespace calvenmoor::testing
