#pragma once
// The commands that change what the PC shares, and the transfer list. Each folder command
// changes the settings, saves config.json, then waits until the new configuration has been
// queued for every connected LAN device, and only then answers. A failed save does not undo
// the change (it holds for this run, and is pushed); the command answers the save's error.
// They run as tasks of the shell's own runtime.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "files/transfer_registry.hpp"
#include "identity/crypto_state.hpp"

namespace calvenmoor {

// Appends the folder's canonical form unless it is a root already (in any spelling), and
// turns share-entire-PC off either way, as set_share_entire_pc(false) does (when it was on, the
// entire-PC root goes and the roots it replaced come back). Answers the roots as texts, or
// "Invalid directory: {}".
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> add_shared_folder(
    std::shared_ptr<CryptoState> state, std::string path);
// Removes every root whose text is exactly `path`; answers the roots as texts.
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> remove_shared_folder(
    std::shared_ptr<CryptoState> state, std::string path);
// Replaces the roots with `paths` as given (no test, duplicates kept).
boost::asio::awaitable<std::expected<void, std::string>> set_shared_folders(std::shared_ptr<CryptoState> state,
                                                                            std::vector<std::string> paths);
// On: the entire-PC root becomes the only root, and the roots it replaced are kept in memory.
// Off (after on): the entire-PC root goes and the kept roots come back (none kept, as after
// a restart: no roots but those added meanwhile).
boost::asio::awaitable<std::expected<void, std::string>> set_share_entire_pc(std::shared_ptr<CryptoState> state,
                                                                             bool enabled);
boost::asio::awaitable<std::vector<ActiveTransferInfo>> get_active_transfers(
    std::shared_ptr<CryptoState> state);

// SYSTEMDRIVE without its trailing backslashes, then one backslash; "/" when it is unset
// or not valid UTF-8.
std::filesystem::path entire_pc_root();

}  // namespace calvenmoor
