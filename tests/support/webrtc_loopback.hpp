#pragma once
// Test and benchmark helper: the program's peer connection and a phone made of a second
// webrtcbin in the same process, over the namespace's own interfaces with no STUN server. The
// phone offers and opens the data channel; the signaling between the two is relayed here.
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
#include "wire/envelope.hpp"
#include "support/eventually.hpp"
#include "support/test_state.hpp"
#include "support/webrtc_test_phone.hpp"
#include "util/runtime.hpp"
#include "webrtc/offers.hpp"
#include "webrtc/peer_connection.hpp"

namespace calvenmoor::testing {

// The PC's side (a CryptoState with one pinned, associated phone "phone-1", its runtime, a
// signaling connection in room "004217" and the offer handler) and the phone, connected.
class WebRtcLoopback {
 public:
  // A channel whose phone takes no data for `stall_limit` ends.
  WebRtcLoopback(const std::filesystem::path& shared_root, const std::filesystem::path& trusted_file,
                 std::chrono::milliseconds stall_limit = DC_STALL_LIMIT)
      : runtime_(std::move(*ProgramRuntime::create(2))), strand_(boost::asio::make_strand(runtime_->executor())) {
    gst_init(nullptr, nullptr);
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    randombytes_buf(phone_secret_.data(), phone_secret_.size());
    state_ = make_test_state({.session_pin = "004217",
                              .secret_key = secret,
                              .trusted_file = trusted_file,
                              .peers = {{"phone-1", derive_public_key(phone_secret_)}},
                              .shared_folders = {shared_root}});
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
    offers_ = std::make_shared<WebRtcOffers>(state_, "", runtime_->executor(), stall_limit);
    phone_.emplace();
  }
  ~WebRtcLoopback() { stop(); }
  WebRtcLoopback(const WebRtcLoopback&) = delete;
  WebRtcLoopback& operator=(const WebRtcLoopback&) = delete;

  const std::shared_ptr<CryptoState>& state() const { return state_; }
  boost::asio::any_io_executor executor() const { return runtime_->executor(); }
  WebRtcTestPhone& phone() { return *phone_; }
  BoxKey phone_key() const { return *box_key(phone_secret_, state_->public_key); }
  // The server reports the phone gone ("peer-disconnected").
  void peer_left() { offers_->peer_left(); }
  // Every signaling message the PC sent to the phone so far.
  const std::vector<Json>& relayed() const { return relayed_; }

  // The phone offers, right after the server announced it; answer and candidates are relayed
  // both ways until the phone's channel is open and the PC has its outbound queue. False when
  // that did not happen within `limit`.
  bool connect(std::chrono::seconds limit) { return connect(*phone_, limit, true); }
  // The same for another phone; one that was not announced only waits for its channel to open.
  bool connect(WebRtcTestPhone& phone, std::chrono::seconds limit, bool announced) {
    if (announced) offers_->peer_announced();
    const Json offer{{"type", "offer"}, {"sdp", phone.create_offer()}};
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
          phone.set_answer(message["sdp"]);
          answered = true;
        } else if (message["type"] == "ice-candidate") {
          phone.add_candidate(message["candidate"]["sdpMLineIndex"], message["candidate"]["candidate"]);
        }
        relayed_.push_back(message);
      }
      for (const auto& [mline, line] : phone.take_candidates()) {
        const Json candidate{{"type", "ice-candidate"},
                             {"candidate", {{"candidate", line}, {"sdpMid", phone.mid_of(mline)}, {"sdpMLineIndex", mline}}}};
        boost::asio::co_spawn(strand_, offers_->handle_remote_ice_candidate(candidate, *connection_),
                              boost::asio::use_future).get();
      }
      return answered && phone.channel_open() && (!announced || state_->webrtc_outbound->copy().has_value());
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
    // A strand unregisters itself from its io_context when it goes: it must not outlive it.
    strand_ = {};
    runtime_.reset();
    return stopped_cleanly_;
  }

 private:
  std::unique_ptr<ProgramRuntime> runtime_;
  boost::asio::any_io_executor strand_;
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
