#pragma once
// The program's one shared state object: identity, pinned keys, sharing settings, the
// pending pairing token, live links to devices and the upload registry. Created once by
// start-up and shared by reference counting. Each mutable field sits behind its own lock;
// callers hold one lock at a time, copy out what they need, and never hold a lock across
// I/O or co_await.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "identity/keys.hpp"
#include "identity/pairing_token.hpp"
#include "identity/trusted_devices.hpp"
#include "util/channel_message.hpp"
#include "util/device_links.hpp"
#include "util/guarded.hpp"
#include "util/json.hpp"

namespace calvenmoor {

// The one exception to the layering: the shared state holds the upload registry of files/,
// which sits above identity/. It is named here only as an incomplete type behind a shared
// pointer, so identity/ neither includes nor links files/; whoever builds the state supplies it.
class TransferRegistry;

using PeerMap = std::map<std::string, PublicKey>;
using ConnectedPeers = std::map<std::string, MessageSender>;
// The internet peer's outbound queue; shared on its own so tasks can hold it apart from the state.
using WebRtcOutbound = SharedGuarded<std::optional<MessageSender>>;

struct CryptoState {
  // Identity: fixed at construction, read without a lock.
  std::string device_id;
  std::string session_pin;
  SecretKey secret_key{};
  PublicKey public_key{};
  TrustedDeviceStore trusted_store;

  // Settings and pinned keys.
  SharedGuarded<PeerMap> peers;
  Guarded<std::vector<std::filesystem::path>> shared_folders;
  Guarded<bool> share_entire_pc;
  // The roots that switching share-entire-PC on replaced, brought back when it goes off;
  // kept in memory only (none after a restart).
  Guarded<std::optional<std::vector<std::filesystem::path>>> roots_before_entire_pc;
  PendingPairingToken pairing_token;

  // Live links to devices.
  SharedGuarded<ConnectedPeers> connected_peers;
  SharedGuarded<std::optional<std::string>> webrtc_peer_id;
  std::shared_ptr<WebRtcOutbound> webrtc_outbound = std::make_shared<WebRtcOutbound>();
  // How to end each of them when the owner revokes its device.
  DeviceLinks device_links;

  // Uploads in progress; the registry has its own asynchronous locks.
  std::shared_ptr<TransferRegistry> transfers;

  CryptoState(std::string device_id, std::string session_pin, const SecretKey& secret_key,
              TrustedDeviceStore trusted_store, PeerMap peers, std::vector<std::filesystem::path> shared_folders,
              bool share_entire_pc, std::shared_ptr<TransferRegistry> transfers);
  ~CryptoState();
};

// The key pinned for `device_id`, copied under the read lock of `peers`; none when the device
// is not paired (or was revoked). Read afresh wherever a message is handled.
std::optional<PublicKey> pinned_key(const CryptoState& state, const std::string& device_id);

// One pinned peer as the UI sees it (declared order: device_id, public_key_b64).
struct PeerInfo {
  std::string device_id;
  std::string public_key_b64;

  OrderedJson to_json() const;
};

// Conversions over the fields; the caller holds the field's lock.
std::vector<std::string> shared_folder_strings(const std::vector<std::filesystem::path>& roots);
std::vector<std::filesystem::path> to_shared_folder_paths(const std::vector<std::string>& texts);
std::vector<PeerInfo> peer_list(const PeerMap& peers);
std::map<std::string, std::string> saved_peer_map(const PeerMap& peers);
void drop_shared_folder(std::vector<std::filesystem::path>& roots, std::string_view text);

}  // namespace calvenmoor
