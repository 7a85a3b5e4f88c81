/*
 * Builds and tears down the shared CryptoState, and converts its peer map and shared folder list
 * to the text forms used in config.json and in PeerInfo JSON. The constructor derives the public
 * key from the secret key once; the destructor wipes the stored secret key. pinned_key reads peers
 * only through the state's read accessor and copies the key out, so nothing refers into the map
 * once the read ends.
 */
#include "identity/crypto_state.hpp"

#include <sodium.h>

#include "util/utf8.hpp"

namespace calvenmoor {

CryptoState::CryptoState(std::string device_id_, std::string session_pin_, const SecretKey& secret_key_,
                         TrustedDeviceStore trusted_store_, PeerMap peers_,
                         std::vector<std::filesystem::path> shared_folders_, bool share_entire_pc_,
                         std::shared_ptr<TransferRegistry> transfers_)
    : device_id(std::move(device_id_)),
      session_pin(std::move(session_pin_)),
      secret_key(secret_key_),
      public_key(derive_public_key(secret_key_)),
      trusted_store(std::move(trusted_store_)),
      peers(std::move(peers_)),
      shared_folders(std::move(shared_folders_)),
      share_entire_pc(share_entire_pc_),
      transfers(std::move(transfers_)) {}

// Only the state's own copy is wiped; the key passed to the constructor is left to its owner.
CryptoState::~CryptoState() { sodium_memzero(secret_key.data(), secret_key.size()); }

std::optional<PublicKey> pinned_key(const CryptoState& state, const std::string& device_id) {
  return state.peers.read([&](const PeerMap& peers) -> std::optional<PublicKey> {
    auto found = peers.find(device_id);
    // An unknown device id gives nothing rather than an error.
    if (found == peers.end()) return std::nullopt;
    return found->second;
  });
}

OrderedJson PeerInfo::to_json() const {
  OrderedJson out;
  out["device_id"] = device_id;
  out["public_key_b64"] = public_key_b64;
  return out;
}

std::vector<std::string> shared_folder_strings(const std::vector<std::filesystem::path>& roots) {
  std::vector<std::string> texts;
  texts.reserve(roots.size());
  for (const auto& root : roots) texts.push_back(path_text(root));
  return texts;
}

// Each text becomes a path as it stands, with no check that the folder exists.
std::vector<std::filesystem::path> to_shared_folder_paths(const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

std::vector<PeerInfo> peer_list(const PeerMap& peers) {
  std::vector<PeerInfo> list;
  list.reserve(peers.size());
  // Keys go out in base64 through encode_key, in the map's id order.
  for (const auto& [id, key] : peers) list.push_back({id, encode_key(key)});
  return list;
}

std::map<std::string, std::string> saved_peer_map(const PeerMap& peers) {
  std::map<std::string, std::string> saved;
  for (const auto& [id, key] : peers) saved.emplace(id, encode_key(key));
  return saved;
}

void drop_shared_folder(std::vector<std::filesystem::path>& roots, std::string_view text) {
  // Roots are compared by their text form, so every root whose text equals `text` is removed. A
  // differently spelled path to the same folder does not match, and no match leaves the list
  // unchanged.
  std::erase_if(roots, [&](const std::filesystem::path& root) { return path_text(root) == text; });
}

}  // namespace calvenmoor
