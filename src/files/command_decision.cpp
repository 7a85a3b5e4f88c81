#include "files/command_decision.hpp"

#include "util/blocking_task.hpp"
#include "util/print.hpp"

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
  auto list = [&] {
    return read_dir_reply(std::move(decision->target), shared_folder_strings(decision->roots),
                          decision->share_entire_pc);
  };
  const auto reply = co_await run_blocking(list);
  if (!reply) co_return;
  // A reply that cannot be sealed is not sent.
  if (auto envelope = seal_to_envelope_text(opened.key, to_compact_text(*reply))) {
    co_await channel.send_reply(std::move(*envelope));
  }
}

}  // namespace calvenmoor
