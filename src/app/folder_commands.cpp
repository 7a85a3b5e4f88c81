#include "app/folder_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "identity/config.hpp"
#include "lan/config_push.hpp"
#include "util/blocking_task.hpp"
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
  auto save = [&] {
    persist_state(*state);
    return true;
  };
  co_await run_blocking(save);
  co_await push_config_to_peers(state);
}

// A folder to add, as resolved: whether it is one, its resolved form, and whether a root
// resolves to it already.
struct FolderToAdd {
  bool is_folder = false;
  fs::path resolved;
  bool shared_already = false;
};

FolderToAdd resolve_folder_to_add(const CryptoState& state, const std::string& path) {
  FolderToAdd folder;
  std::error_code error;
  folder.is_folder = fs::is_directory(path, error);
  if (!folder.is_folder) return folder;
  folder.resolved = canonical_or_given(path);
  const auto roots = state.shared_folders.copy();
  folder.shared_already = std::ranges::any_of(roots, [&](const fs::path& root) {
    return root == folder.resolved || canonical_or_given(root) == folder.resolved;
  });
  return folder;
}

}  // namespace

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> add_shared_folder(
    std::shared_ptr<CryptoState> state, std::string path) {
  // Resolved on the blocking pool and without the roots' lock: a root on a mount that stopped
  // answering holds up this command alone.
  auto resolve = [&] { return resolve_folder_to_add(*state, path); };
  const auto folder = co_await run_blocking(resolve);
  if (!folder || !folder->is_folder) co_return std::unexpected("Invalid directory: " + path);
  if (!folder->shared_already) {
    state->shared_folders.write([&](std::vector<fs::path>& roots) {
      if (std::ranges::find(roots, folder->resolved) == roots.end()) roots.push_back(folder->resolved);
    });
  }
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
