#pragma once
// One LAN connection, from the accepted WebSocket to its end: the message loop, the outgoing
// queue and its writer task, the device that its HANDSHAKE authenticated and the uploads it
// started. Each message is handled to its end, answers queued, before the next one is read:
// PING, HANDSHAKE and sealed commands come as text, upload frames as binary messages.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "files/command_decision.hpp"
#include "files/transfer_registry.hpp"
#include "files/upload_lanes.hpp"
#include "identity/crypto_state.hpp"
#include "wire/envelope.hpp"
#include "lan/handshake_pacing.hpp"
#include "lan/outbound_queue.hpp"
#include "lan/pending_connections.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// Largest message a connection reads before its HANDSHAKE is accepted (a HANDSHAKE or a PING
// is a few hundred bytes), and after: Beast's own limit, which upload frames fit. A larger
// message fails the connection.
inline constexpr std::size_t LAN_UNAUTHENTICATED_MESSAGE_MAX = 64 * 1024;
inline constexpr std::size_t LAN_MESSAGE_MAX = 16 * 1024 * 1024;

// How long a connection may take before it is of use: a client that has not finished the
// WebSocket opening handshake, or has not authenticated since, is closed. A phone does both
// at once; an authenticated connection has no timeout, since it stays open for pushes.
// A closing handshake, once begun, ends within its own time even when the phone reads
// nothing more. How many connections may wait unauthenticated is in lan/pending_connections.
struct LanConnectionLimits {
  std::chrono::milliseconds opening_handshake_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds authentication_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds closing_handshake_timeout{std::chrono::seconds(10)};
  std::size_t unauthenticated_total = 512;
  std::size_t unauthenticated_per_source = 32;
  // How long an unauthenticated connection at its address's bound may make no progress
  // before a newcomer of that address takes its place (lan/pending_connections).
  std::chrono::milliseconds unauthenticated_quiet_period{std::chrono::seconds(5)};
};

class LanSession final : private CommandChannel {
 public:
  // `pending` is the connection's place among the unauthenticated ones, given up once its
  // HANDSHAKE is accepted.
  LanSession(std::shared_ptr<LanWebSocket> socket, std::shared_ptr<CryptoState> state, LanConnectionLimits limits,
             std::optional<PendingConnections::Place> pending = std::nullopt);

  // Reads messages in order until the stream ends or a read fails, then removes the session
  // from `connected_peers` if it is still the registered one and abandons its unfinished
  // uploads. Until a HANDSHAKE is accepted, messages are capped at
  // LAN_UNAUTHENTICATED_MESSAGE_MAX and the connection is closed once `authentication_timeout`
  // has passed. Run once.
  boost::asio::awaitable<void> run();

 private:
  boost::asio::awaitable<void> on_text(std::string_view text);
  boost::asio::awaitable<void> on_handshake(const Json& message);
  boost::asio::awaitable<void> on_sealed_command(const EncryptedEnvelope& envelope);
  boost::asio::awaitable<void> on_binary(std::string_view bytes);
  // Queues one text message, waiting for room; a closed queue drops it.
  boost::asio::awaitable<void> send_text(std::string text);

  // `connected_peers`: an accepted handshake registers this session's queue under the device
  // id, replacing another connection's entry; the end of the session removes the entry only
  // while it still holds this queue.
  void register_device();
  void deregister_device();
  // Revoking the device this connection authenticated as closes the connection.
  void end_when_revoked();

  // The command path's LAN side: replies on this connection, downloads beside it.
  void print_read_dir(const ReadDirDecision& decision) override;
  boost::asio::awaitable<void> send_reply(std::string envelope_text) override;
  void start_stream(DownloadRequest request, const BoxKey& command_key) override;

  std::shared_ptr<LanWebSocket> socket_;
  std::shared_ptr<CryptoState> state_;
  LanConnectionLimits limits_;
  MessageSender outbound_;                             // this connection's own queue
  std::optional<LanOutboundQueue::Receiver> writer_queue_;  // until run() hands it to the writer
  std::optional<std::string> device_id_;               // set by an accepted HANDSHAKE
  boost::asio::any_io_executor task_executor_;         // where downloads run: the runtime, not the strand
  UploadOwner upload_owner_ = new_upload_owner();      // the uploads and downloads of this connection
  std::optional<PendingConnections::Place> pending_;   // until authenticated
  DeviceLinks::Registration revocation_;               // for the device of `device_id_`
  HandshakePace handshake_pace_;                       // refused handshakes wait their turn
  UploadLanes uploads_;                                // one lane per upload, beside the message loop
};

}  // namespace calvenmoor
