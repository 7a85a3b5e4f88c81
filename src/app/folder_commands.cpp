#include "app/folder_commands.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>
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

// Saves on the blocking pool, then pushes what the state now holds whether or not the save
// worked: the change holds for this run. Answers the save's outcome.
boost::asio::awaitable<std::expected<void, std::string>> save_and_push(const std::shared_ptr<CryptoState>& state) {
  auto save = [&] { return persist_state(*state); };
  auto outcome = co_await run_blocking(save);
  auto saved = outcome.value_or(std::unexpected(std::string("the settings could not be saved")));
  co_await push_config_to_peers(state);
  co_return saved;
}

using Roots = std::vector<fs::path>;

// Switching on: the entire-PC root alone; the roots it replaces are kept, unless the switch
// is on already and keeps an earlier list. The root itself is never kept.
void share_entire_pc_on(CryptoState& state) {
  const fs::path root = entire_pc_root();
  Roots replaced = state.shared_folders.write([&](Roots& roots) { return std::exchange(roots, Roots{root}); });
  std::erase(replaced, root);
  state.roots_before_entire_pc.write([&](std::optional<Roots>& kept) {
    if (!kept) kept = std::move(replaced);
  });
  state.share_entire_pc.set(true);
}

// Switching off after on: the kept roots come back, followed by any root added meanwhile,
// and the entire-PC root goes.
void share_entire_pc_off(CryptoState& state) {
  const bool was_on = state.share_entire_pc.write([](bool& on) { return std::exchange(on, false); });
  Roots kept = state.roots_before_entire_pc.write([](std::optional<Roots>& roots) {
    return std::exchange(roots, std::nullopt).value_or(Roots{});
  });
  if (!was_on) return;
  const fs::path root = entire_pc_root();
  state.shared_folders.write([&](Roots& roots) {
    for (const auto& added : roots) {
      if (added != root && std::ranges::find(kept, added) == kept.end()) kept.push_back(added);
    }
    roots = std::move(kept);
  });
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
  // Adding a folder turns Share Entire PC off, as switching it off does: the entire-PC root
  // goes and the roots it replaced come back, beside the one added.
  share_entire_pc_off(*state);
  auto saved = co_await save_and_push(state);
  if (!saved) co_return std::unexpected(saved.error());
  co_return shared_folder_texts(*state);
}

boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> remove_shared_folder(
    std::shared_ptr<CryptoState> state, std::string path) {
  state->shared_folders.write([&](std::vector<fs::path>& roots) { drop_shared_folder(roots, path); });
  auto saved = co_await save_and_push(state);
  if (!saved) co_return std::unexpected(saved.error());
  co_return shared_folder_texts(*state);
}

boost::asio::awaitable<std::expected<void, std::string>> set_shared_folders(std::shared_ptr<CryptoState> state,
                                                                            std::vector<std::string> paths) {
  state->shared_folders.set(to_shared_folder_paths(paths));
  auto saved = co_await save_and_push(state);
  co_return saved;
}

boost::asio::awaitable<std::expected<void, std::string>> set_share_entire_pc(std::shared_ptr<CryptoState> state,
                                                                             bool enabled) {
  if (enabled) {
    share_entire_pc_on(*state);
  } else {
    share_entire_pc_off(*state);
  }
  auto saved = co_await save_and_push(state);
  co_return saved;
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
