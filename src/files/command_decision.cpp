#include "files/command_decision.hpp"

#include "platform/large_buffers.hpp"
#include "util/blocking_task.hpp"
#include "util/print.hpp"
#include "wire/envelope.hpp"

namespace calvenmoor {

ReadDirDecision decide_read_dir(const CryptoState& state, const FileCommand& command) {
  ReadDirDecision decision{std::nullopt, state.shared_folders.copy(), state.share_entire_pc.copy()};
  decision.target = read_dir_target(AccessScope{decision.roots, decision.share_entire_pc}, command.path);
  return decision;
}

std::optional<DownloadRequest> decide_download(const CryptoState& state, const FileCommand& command,
                                               const PublicKey& device_key) {
  AccessScope scope{state.shared_folders.copy(), state.share_entire_pc.copy()};
  auto resolved = resolve_command_path(scope.roots, command.path);
  if (!path_is_allowed(scope.roots, scope.share_entire_pc, resolved)) return std::nullopt;
  return DownloadRequest{std::move(resolved), command.action == CommandAction::ResumeStream, command.file_id,
                         command.resume_offset, device_key, nullptr, std::move(scope)};
}

namespace {

constexpr std::size_t kLargeReplyBytes = 4 << 20;

// The reply's text is written in blocks and moved into the envelope, where it is sealed and
// encoded in place: a large listing is held about once, as text and then as the envelope.
// Nothing when it cannot be sealed (it is not sent).
std::optional<std::string> sealed_read_dir_reply(ReadDirDecision& decision, const BoxKey& key) {
  auto text = read_dir_reply_text(std::move(decision.target), shared_folder_strings(decision.roots),
                                  decision.share_entire_pc);
  auto envelope = seal_blocks_to_envelope_text(key, std::move(text));
  if (!envelope) return std::nullopt;
  // What the listing freed stays in this thread's arena, which keeps it; after a large
  // listing it goes back to the system.
  if (envelope->size() >= kLargeReplyBytes) give_freed_memory_back();
  return std::move(*envelope);
}

}  // namespace

boost::asio::awaitable<void> carry_out_command(const CryptoState& state, const OpenedCommand& opened,
                                               CommandChannel& channel, UploadOwner owner) {
  // The access rule and the listing wait on the file system, so they run on the blocking
  // pool: a mount that stopped answering holds up only the commands that touch it.
  if (opened.command.action != CommandAction::ReadDir) {
    const auto& file_id = opened.command.file_id;
    if (opened.command.action == CommandAction::ResumeStream && file_id && file_id->size() > kMaxFileIdLength) {
      eprint_fmt("Refused RESUME_STREAM: its file_id of {} bytes is longer than {}", file_id->size(),
                 kMaxFileIdLength);
      co_return;
    }
    auto decide = [&] { return decide_download(state, opened.command, opened.device_key); };
    auto request = co_await run_blocking(decide);
    if (!request || !*request) co_return;
    if (state.transfers) (*request)->turns = state.transfers->stream_turns_of(owner);
    channel.start_stream(std::move(**request), opened.key);
    co_return;
  }
  auto decide = [&] { return decide_read_dir(state, opened.command); };
  auto decision = co_await run_blocking(decide);
  if (!decision) co_return;
  if (decision->target) channel.print_read_dir(*decision);
  // The listing reads the folder that was decided on, through its descriptor.
  auto list = [&] { return sealed_read_dir_reply(*decision, opened.key); };
  auto envelope = co_await run_blocking(list);
  if (!envelope || !*envelope) co_return;
  co_await channel.send_reply(std::move(**envelope));
}

}  // namespace calvenmoor
