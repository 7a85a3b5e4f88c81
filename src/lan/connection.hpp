#pragma once
// The state of one LAN connection's message loop, and what the loop does with each
// incoming message: PING, HANDSHAKE, sealed commands (text) and upload frames (binary).
// Each message is handled to its end, answers queued, before the next one is read.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"
#include "identity/sealing.hpp"
#include "lan/outbound_queue.hpp"

namespace calvenmoor {

struct LanConnection {
  MessageSender outbound;  // this connection's own queue
  std::shared_ptr<CryptoState> state;
  std::optional<std::string> device_id;  // set by an accepted HANDSHAKE
  BoxKey box_key;                        // of the authenticated device, from its handshake
  boost::asio::any_io_executor task_executor;  // where downloads run: the runtime, not the strand
  UploadOwner upload_owner = new_upload_owner();  // the uploads this connection started

  // Queues one text message, waiting for room; false when the queue is closed.
  boost::asio::awaitable<bool> send_text(std::string text) const;
};

boost::asio::awaitable<void> handle_lan_text(LanConnection& connection, std::string_view text);
boost::asio::awaitable<void> handle_lan_binary(LanConnection& connection, std::string_view bytes);

// `connected_peers`: an accepted handshake registers its connection under the device id,
// replacing another connection's entry; the end of a connection removes the entry only
// while it still holds that connection's queue.
void register_lan_connection(CryptoState& state, const std::string& device_id, const MessageSender& outbound);
void deregister_lan_connection(CryptoState& state, const std::string& device_id, const MessageSender& outbound);

}  // namespace calvenmoor
