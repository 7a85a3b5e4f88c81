#pragma once
// The shared state of a test or benchmark, built from what it varies; the rest takes the
// values every test uses.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"
#include "identity/trusted_devices.hpp"

namespace calvenmoor {

struct TestState {
  std::string device_id = "test-pc";
  std::string session_pin = "000000";
  SecretKey secret_key{};
  // The trusted devices' file; empty: the data folder's (`trusted_devices_path`).
  std::filesystem::path trusted_file;
  PeerMap peers;
  std::vector<std::filesystem::path> shared_folders;
  bool share_entire_pc = false;
};

inline std::shared_ptr<CryptoState> make_test_state(TestState state = {}) {
  TrustedDeviceStore store =
      state.trusted_file.empty() ? trusted_devices_path() : TrustedDeviceStore(std::move(state.trusted_file));
  return std::make_shared<CryptoState>(std::move(state.device_id), std::move(state.session_pin), state.secret_key,
                                       std::move(store), std::move(state.peers), std::move(state.shared_folders),
                                       state.share_entire_pc, new_transfer_registry());
}

}  // namespace calvenmoor
