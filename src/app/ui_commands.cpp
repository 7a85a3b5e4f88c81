/*
 * Routes each web-interface call by name through one table to either an immediate body, which
 * replies on the calling thread, or a task body, which is spawned on the call's async runtime and
 * replies when it finishes. Every body reads the managed CryptoState through state_argument first,
 * then its named arguments through find_argument and the typed readers. The first failing step
 * becomes the error reply. The immediate bodies delegate to the identity and peer stores, and the
 * task bodies delegate to the folder commands.
 */
#include "app/ui_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "app/folder_commands.hpp"
#include "identity/config.hpp"
#include "identity/pairing.hpp"
#include "identity/trusted_devices.hpp"
#include "util/spawn.hpp"

namespace calvenmoor {
namespace {

using shell::Invocation;

// Wraps any value in OrderedJson before serializing, so a container, string or nullptr all become
// JSON text the same way.
template <typename T>
std::string reply_text(const T& value) {
  return to_compact_text(OrderedJson(value));
}

// Each record supplies its own to_json; an empty range gives an empty JSON array rather than a
// missing value.
OrderedJson record_array(const auto& records) {
  OrderedJson array = OrderedJson::array();
  for (const auto& record : records) array.push_back(record.to_json());
  return array;
}

std::string argument_error(const Invocation& call, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, call.command, reason);
}

// Fails both when args is not an object and when the key is absent. The returned pointer points
// into call.args, so it is only valid while the call lives.
std::expected<const Json*, std::string> find_argument(const Invocation& call, std::string_view key) {
  if (!call.args.is_object() || !call.args.contains(key)) {
    return std::unexpected(
        argument_error(call, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  return &call.args[std::string(key)];
}

// The error text quotes the value actually found, so the page can see what it sent in place of the
// expected type.
std::string wrong_type(const Invocation& call, std::string_view key, const Json& found,
                       std::string_view expected) {
  return argument_error(call, key, fmt::format("invalid type: {}, expected {}", describe_value(found), expected));
}

// Each body reads the state first (get_app_version reads nothing), then its named
// arguments; the first failure is the reply and the body goes no further.

// Immediate commands.

UiReply get_session_pin_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  return to_compact_text(get_session_pin(**state));
}

UiReply get_pairing_qr_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  auto qr = get_pairing_qr(**state);
  if (!qr) return std::unexpected(qr.error());
  return to_compact_text(*qr);
}

UiReply get_peers_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  return to_compact_text(record_array(get_peers(**state)));
}

UiReply revoke_device_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  auto id = text_argument(call, "deviceId");
  if (!id) return std::unexpected(id.error());
  auto revoked = revoke_device(**state, *id);
  if (!revoked) return std::unexpected(revoked.error());
  // Revocation has no payload, so the reply is the JSON form of nullptr.
  return reply_text(nullptr);
}

UiReply get_shared_folders_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  return reply_text(get_shared_folders(**state));
}

UiReply get_share_entire_pc_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) return std::unexpected(state.error());
  // Replies with a copy of the flag's current value, taken through copy() rather than by reading
  // the field directly.
  return reply_text((*state)->share_entire_pc.copy());
}

// The only body that does not read the state, so it answers even when no CryptoState is managed.
UiReply get_app_version_command(const Invocation&) { return reply_text(std::string(kAppVersionText)); }

// Tasks.

boost::asio::awaitable<UiReply> add_shared_folder_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) co_return std::unexpected(state.error());
  auto path = text_argument(call, "path");
  if (!path) co_return std::unexpected(path.error());
  // The state is passed as the shared pointer, not dereferenced, which keeps it alive across the
  // suspension.
  auto roots = co_await add_shared_folder(*state, *path);
  if (!roots) co_return std::unexpected(roots.error());
  co_return reply_text(*roots);
}

boost::asio::awaitable<UiReply> remove_shared_folder_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) co_return std::unexpected(state.error());
  auto path = text_argument(call, "path");
  if (!path) co_return std::unexpected(path.error());
  auto roots = co_await remove_shared_folder(*state, *path);
  if (!roots) co_return std::unexpected(roots.error());
  co_return reply_text(*roots);
}

boost::asio::awaitable<UiReply> set_shared_folders_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) co_return std::unexpected(state.error());
  auto paths = text_list_argument(call, "paths");
  if (!paths) co_return std::unexpected(paths.error());
  auto saved = co_await set_shared_folders(*state, *paths);
  if (!saved) co_return std::unexpected(saved.error());
  co_return reply_text(nullptr);
}

boost::asio::awaitable<UiReply> set_share_entire_pc_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) co_return std::unexpected(state.error());
  auto enabled = bool_argument(call, "enabled");
  if (!enabled) co_return std::unexpected(enabled.error());
  auto saved = co_await set_share_entire_pc(*state, *enabled);
  if (!saved) co_return std::unexpected(saved.error());
  co_return reply_text(nullptr);
}

boost::asio::awaitable<UiReply> get_active_transfers_command(const Invocation& call) {
  auto state = state_argument(call);
  if (!state) co_return std::unexpected(state.error());
  co_return to_compact_text(record_array(co_await get_active_transfers(*state)));
}

// The variant alternative comes from each pointer's type: the first seven entries are immediate
// bodies and the last five are task bodies.
constexpr UiCommandEntry kTable[] = {
    {"get_session_pin", &get_session_pin_command},
    {"get_pairing_qr", &get_pairing_qr_command},
    {"get_peers", &get_peers_command},
    {"revoke_device", &revoke_device_command},
    {"get_shared_folders", &get_shared_folders_command},
    {"get_share_entire_pc", &get_share_entire_pc_command},
    {"get_app_version", &get_app_version_command},
    {"add_shared_folder", &add_shared_folder_command},
    {"remove_shared_folder", &remove_shared_folder_command},
    {"set_shared_folders", &set_shared_folders_command},
    {"set_share_entire_pc", &set_share_entire_pc_command},
    {"get_active_transfers", &get_active_transfers_command},
};

// Compares every pair once; twelve entries make 66 comparisons, all evaluated at compile time.
constexpr bool names_are_unique(std::span<const UiCommandEntry> table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].name == table[j].name) return false;
    }
  }
  return true;
}
// A repeated name fails the build; otherwise find_ui_command would silently return only the first
// match.
static_assert(names_are_unique(kTable), "a command name may stand in the table only once");

// Runs a task's body inside the task and replies when it ends; an escaping exception is
// the error text.
boost::asio::awaitable<void> run_task(Invocation call, TaskBody body) {
  // run_task owns its copy of the call in the coroutine frame, so the body's reference stays valid
  // across every co_await.
  UiReply outcome;
  try {
    outcome = co_await body(call);
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  // Replies exactly once, whether the body returned a value, returned an error, or threw.
  call.reply(std::move(outcome));
}

}  // namespace

std::span<const UiCommandEntry> ui_command_table() { return kTable; }

const UiCommandEntry* find_ui_command(std::string_view name) {
  // Linear search using exact string_view equality, so the match is case-sensitive and must cover
  // the whole name.
  const auto* entry = std::ranges::find(kTable, name, &UiCommandEntry::name);
  return entry == std::ranges::end(kTable) ? nullptr : entry;
}

// Returns true for every known name, including when the reply is an error; false means no reply
// was sent.
bool dispatch_ui_command(Invocation& call) {
  const UiCommandEntry* entry = find_ui_command(call.command);
  if (entry == nullptr) return false;
  if (const auto* body = std::get_if<ImmediateBody>(&entry->body)) {
    call.reply((*body)(call));
  } else if (!call.async_runtime) {
    call.reply(std::unexpected(std::string("the shell's runtime is not available")));
  } else {
    // The call is copied into run_task; this dispatcher returns before the task replies.
    spawn_task(call.async_runtime, run_task(call, std::get<TaskBody>(entry->body)), "UI command " + call.command);
  }
  return true;
}

Json get_session_pin(const CryptoState& state) {
  // Polled every second: a list that cannot be read shows as empty, without a line each time.
  auto devices = load_trusted_devices(state.trusted_store);
  return Json{{"pin", state.session_pin},
              {"trustedDevices", trusted_devices_json(devices.value_or(std::vector<TrustedDevice>{}))}};
}

std::vector<PeerInfo> get_peers(const CryptoState& state) {
  return state.peers.read([](const PeerMap& peers) { return peer_list(peers); });
}

std::expected<void, std::string> revoke_device(CryptoState& state, std::string_view device_id) {
  // Every step runs even if an earlier one fails, so the peer is still erased and its links still
  // ended.
  auto untrusted = revoke_trusted_device(state.trusted_store, device_id);
  // Unpinned in memory whatever the files say: the device is refused for the rest of the run.
  state.peers.write([&](PeerMap& peers) { peers.erase(std::string(device_id)); });
  auto saved = persist_state(state);
  // What the device has open ends too: its connections and internet channel, with their
  // unfinished uploads and their downloads.
  state.device_links.end_links_of(std::string(device_id));
  if (untrusted && saved) return {};
  // Joins the failures in order. For example, if untrusting fails with "A" and saving fails with
  // "B", the reply is "A; B"; if only saving fails, it is just "B".
  std::string error = untrusted ? std::string() : untrusted.error();
  if (!saved) error += (error.empty() ? "" : "; ") + saved.error();
  return std::unexpected(error);
}

std::vector<std::string> get_shared_folders(const CryptoState& state) {
  return state.shared_folders.read([](const auto& roots) { return shared_folder_strings(roots); });
}

std::expected<std::shared_ptr<CryptoState>, std::string> state_argument(const Invocation& call) {
  // Rejects a call with no state holder, a holder without a shared_ptr<CryptoState>, and a stored
  // pointer that is empty.
  const auto* state = call.state ? call.state->get<std::shared_ptr<CryptoState>>() : nullptr;
  if (state == nullptr || !*state) {
    return std::unexpected(
        fmt::format("state not managed for field `state` on command `{}`. You must call `.manage()` before "
                    "using this command",
                    call.command));
  }
  // Returns a copy of the shared pointer, so the caller holds the state for as long as it keeps
  // the result.
  return *state;
}

std::expected<std::string, std::string> text_argument(const Invocation& call, std::string_view key) {
  auto value = find_argument(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_string()) return std::unexpected(wrong_type(call, key, **value, "a string"));
  return (*value)->get<std::string>();
}

std::expected<bool, std::string> bool_argument(const Invocation& call, std::string_view key) {
  auto value = find_argument(call, key);
  if (!value) return std::unexpected(value.error());
  if (!(*value)->is_boolean()) return std::unexpected(wrong_type(call, key, **value, "a boolean"));
  return (*value)->get<bool>();
}

std::expected<std::vector<std::string>, std::string> text_list_argument(const Invocation& call,
                                                                        std::string_view key) {
  auto value = find_argument(call, key);
  if (!value) return std::unexpected(value.error());
  // An empty array is accepted and gives an empty list.
  if (!(*value)->is_array()) return std::unexpected(wrong_type(call, key, **value, "a sequence"));
  std::vector<std::string> texts;
  for (const auto& item : **value) {
    // The first non-string element fails the whole argument. For ["a", 3] the error quotes 3 and
    // says a string was expected.
    if (!item.is_string()) return std::unexpected(wrong_type(call, key, item, "a string"));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace calvenmoor
