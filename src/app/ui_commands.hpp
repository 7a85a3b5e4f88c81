#pragma once
// The commands of the web interface: one table whose entries pair each command's name with
// its body, the handler that the shell calls for every call of the page, and the bodies of
// the commands that answer at once on the main thread. Commands that run as tasks
// (folder_commands.hpp) are handed to the shell's own runtime.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identity/crypto_state.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"

namespace calvenmoor {

using UiReply = std::expected<std::string, std::string>;  // the reply as JSON text, or the error text

// A body reads its arguments from the call (the state first) and makes the reply.
using ImmediateBody = UiReply (*)(const shell::Invocation& call);                      // on the main thread
using TaskBody = boost::asio::awaitable<UiReply> (*)(const shell::Invocation& call);  // on the shell's runtime

enum class UiCommandKind { immediate, task };

struct UiCommandEntry {
  std::string_view name;
  std::variant<ImmediateBody, TaskBody> body;

  constexpr UiCommandKind kind() const {
    return std::holds_alternative<ImmediateBody>(body) ? UiCommandKind::immediate : UiCommandKind::task;
  }
};

// The twelve commands, in table order; no name appears twice.
std::span<const UiCommandEntry> ui_command_table();
// The entry of exactly this name (whole name, case-sensitive), or null.
const UiCommandEntry* find_ui_command(std::string_view name);

// Runs the body of the call's entry; false for a name outside the table.
bool dispatch_ui_command(shell::Invocation& call);

inline constexpr std::string_view kAppVersionText = "v1.0.0";

// Bodies of the immediate commands.
Json get_session_pin(const CryptoState& state);  // {"pin","trustedDevices"}
std::vector<PeerInfo> get_peers(const CryptoState& state);
// The device is unpinned at once; the error names each file that could not be written.
std::expected<void, std::string> revoke_device(CryptoState& state, std::string_view device_id);
std::vector<std::string> get_shared_folders(const CryptoState& state);

// Reading a call's arguments; the errors are the shell's argument errors.
std::expected<std::shared_ptr<CryptoState>, std::string> state_argument(const shell::Invocation& call);
std::expected<std::string, std::string> text_argument(const shell::Invocation& call, std::string_view key);
std::expected<bool, std::string> bool_argument(const shell::Invocation& call, std::string_view key);
std::expected<std::vector<std::string>, std::string> text_list_argument(const shell::Invocation& call,
                                                                        std::string_view key);

}  // namespace calvenmoor
