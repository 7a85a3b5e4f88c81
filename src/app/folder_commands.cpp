#include "app/folder_commands.hpp"

#include <cstdlib>
#include <system_error>

#include "identity/config.hpp"
#include "lan/config_push.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

namespace fs = std::filesystem;

// The resolved form of `path`, or `path` itself when it cannot be resolved.
fs::path canonical_or_given(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::canonical(path, error);
  return error ? path : resolved;
}

std::vector<std::string> shared_folder_texts(const CryptoState& state) {
  return state.shared_folders.read([](const auto& roots) { return shared_folder_strings(roots); });
}

boost::asio::awaitable<void> save_and_push(const std::shared_ptr<CryptoState>& state) {
  persist_state(*state);
  co_await push_config_to_peers(state);
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> add_shared_folder(
    std::shared_ptr<CryptoState> state, std::string path) {
  std::error_code error;
  if (!fs::is_directory(path, error)) co_return std::unexpected("Invalid directory: " + path);
  const fs::path candidate = canonical_or_given(path);
  state->shared_folders.write([&](std::vector<fs::path>& roots) {
    for (const auto& root : roots) {
      if (canonical_or_given(root) == candidate) return;  // shared already
    }
    roots.push_back(candidate);
  });
  state->share_entire_pc.set(false);
  co_await save_and_push(state);
  co_return shared_folder_texts(*state);
}

boost::asio::awaitable<std::vector<std::string>> remove_shared_folder(std::shared_ptr<CryptoState> state,
                                                                      std::string path) {
  state->shared_folders.write([&](std::vector<fs::path>& roots) { drop_shared_folder(roots, path); });
  co_await save_and_push(state);
  co_return shared_folder_texts(*state);
}

boost::asio::awaitable<void> set_shared_folders(std::shared_ptr<CryptoState> state,
                                                std::vector<std::string> paths) {
  state->shared_folders.set(to_shared_folder_paths(paths));
  co_await save_and_push(state);
}

boost::asio::awaitable<void> set_share_entire_pc(std::shared_ptr<CryptoState> state, bool enabled) {
  if (enabled) state->shared_folders.set({entire_pc_root()});
  state->share_entire_pc.set(enabled);
  co_await save_and_push(state);
}

boost::asio::awaitable<std::vector<ActiveTransferInfo>> get_active_transfers(
    std::shared_ptr<CryptoState> state) {
  co_return co_await active_transfer_list(*state->transfers);
}

fs::path entire_pc_root() {
  const char* drive = std::getenv("SYSTEMDRIVE");
  if (drive == nullptr || !is_valid_utf8(drive)) return "/";
  std::string root = drive;
  while (!root.empty() && root.back() == '\\') root.pop_back();
  return root + "\\";
}

}  // namespace calvenmoor
