#include "webrtc/commands.hpp"

#include <expected>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "files/command_decision.hpp"
#include "files/sealed_command.hpp"
#include "identity/pairing.hpp"
#include "wire/envelope.hpp"
#include "util/print.hpp"
#include "util/spawn.hpp"
#include "util/utf8.hpp"
#include "webrtc/download_stream.hpp"

namespace calvenmoor {
namespace {

constexpr std::string_view kNoPeerText = "No active WebRTC peer associated";
constexpr std::string_view kKeyNotShownText = "this channel has not shown the pinned key of the associated peer";

// The associated device is read afresh for every message.
std::expected<std::string, std::string> associated_peer_id(const CryptoState& state) {
  auto id = state.webrtc_peer_id.copy();
  if (!id) return std::unexpected(std::string(kNoPeerText));
  return std::move(*id);
}

// A sealed command: UTF-8 text holding a JSON object with both envelope keys, whatever
// their values.
std::optional<Json> as_sealed_command(std::string_view message) {
  if (!is_valid_utf8(message)) return std::nullopt;
  auto parsed = parse_lenient(message);
  if (!parsed || !has_envelope_keys(*parsed)) return std::nullopt;
  return std::move(*parsed);
}

// Hands the frame to its upload's lane; failures found later are printed by the lanes.
boost::asio::awaitable<std::expected<void, std::string>> receive_upload_frame(std::string_view message,
                                                                              CryptoState& state,
                                                                              const WebRtcChannelLink& link) {
  auto peer_id = associated_peer_id(state);
  if (!peer_id) co_return std::unexpected(peer_id.error());
  if (!pinned_key(state, *peer_id)) co_return std::unexpected(no_pinned_key_text(*peer_id));
  // Another device in the room may have opened this channel: nothing of it is written before
  // its peer has shown the pinned key.
  if (!link.holds_key->load()) co_return std::unexpected(std::string(kKeyNotShownText));
  const auto roots = state.shared_folders.read([](const auto& folders) { return shared_folder_strings(folders); });
  const bool entire_pc = state.share_entire_pc.copy();
  co_await link.lanes->submit(message, *peer_id, roots, entire_pc);
  co_return std::expected<void, std::string>{};
}

void print_chunk_failure(const std::string& failure) {
  eprint_fmt("Error handling incoming WebRTC chunk: {}", failure);
}

// The internet link's side of a command: replies and downloads go to the channel the command
// came on; downloads run beside the channel's message handling.
class WebRtcCommandChannel final : public CommandChannel {
 public:
  WebRtcCommandChannel(std::shared_ptr<CryptoState> state, MessageSender outbound,
                       boost::asio::any_io_executor executor)
      : state_(std::move(state)), outbound_(std::move(outbound)), executor_(std::move(executor)) {}

  void print_read_dir(const ReadDirDecision& decision) override {
    print_fmt("🔐 [WebRTC Decrypted] READ_DIR: '{}'", decision.target->path);
  }
  boost::asio::awaitable<void> send_reply(std::string envelope_text) override {
    // A channel whose queue has closed drops the reply.
    ChannelMessage reply = ChannelMessage::text(std::move(envelope_text));
    co_await outbound_.send(std::move(reply));
  }
  void start_stream(DownloadRequest request, const BoxKey&) override {
    print_fmt("🔐 [WebRTC Decrypted] DOWNLOAD_FILE: '{}'", path_text(request.path));
    spawn_task(executor_, stream_file_over_webrtc(WebRtcDownload{std::move(request), state_, outbound_}),
               "WebRTC download");
  }

 private:
  std::shared_ptr<CryptoState> state_;
  MessageSender outbound_;
  boost::asio::any_io_executor executor_;
};

boost::asio::awaitable<std::expected<void, std::string>> handle_sealed_command(
    const Json& envelope, const std::shared_ptr<CryptoState>& state, const WebRtcChannelLink& link) {
  auto peer_id = associated_peer_id(*state);
  if (!peer_id) co_return std::unexpected(peer_id.error());
  const auto& nonce = envelope.at("nonce");
  if (!nonce.is_string()) co_return std::unexpected(std::string("Missing nonce"));
  const auto& ciphertext = envelope.at("ciphertext");
  if (!ciphertext.is_string()) co_return std::unexpected(std::string("Missing ciphertext"));
  // The command key is wiped by its destructor on every path out of this function.
  auto opened = open_sealed_command(*state, *peer_id, nonce.get_ref<const std::string&>(),
                                    ciphertext.get_ref<const std::string&>());
  if (!opened) co_return std::unexpected(opened.error());
  link.holds_key->store(true);
  if (link.on_key_shown) link.on_key_shown();
  if (*opened) {
    WebRtcCommandChannel channel(state, link.outbound, co_await boost::asio::this_coro::executor);
    co_await carry_out_command(*state, **opened, channel, link.uploads);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace

boost::asio::awaitable<void> handle_webrtc_command(ChannelMessage message, std::shared_ptr<CryptoState> state,
                                                   const WebRtcChannelLink& link) {
  const std::string_view content = message.payload;
  if (reject_non_local_pairing(content)) co_return;
  if (auto envelope = as_sealed_command(content)) {
    co_await link.lanes->wait_until_settled();  // in order behind the upload frames before it
    auto handled = co_await handle_sealed_command(*envelope, state, link);
    if (!handled) eprint_fmt("Error handling WebRTC command: {}", handled.error());
    co_return;
  }
  auto received = co_await receive_upload_frame(content, *state, link);
  if (!received) print_chunk_failure(received.error());
}

std::shared_ptr<UploadLanes> channel_upload_lanes(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<TransferRegistry> registry, UploadOwner uploads) {
  return std::make_shared<UploadLanes>(std::move(executor), std::move(registry), uploads, print_chunk_failure);
}

}  // namespace calvenmoor
