#include "files/command_decision.hpp"

namespace calvenmoor {

ReadDirDecision decide_read_dir(const CryptoState& state, const FileCommand& command) {
  ReadDirDecision decision{std::nullopt, state.shared_folders.copy(), state.share_entire_pc.copy()};
  decision.target = read_dir_target(decision.roots, decision.share_entire_pc, command.path);
  return decision;
}

std::optional<DownloadRequest> decide_download(const CryptoState& state, const FileCommand& command,
                                               const PublicKey& device_key) {
  const auto roots = state.shared_folders.copy();
  const bool entire_pc = state.share_entire_pc.copy();
  auto resolved = resolve_command_path(roots, command.path);
  if (!path_is_allowed(roots, entire_pc, resolved)) return std::nullopt;
  return DownloadRequest{std::move(resolved), command.action == CommandAction::ResumeStream, command.file_id,
                         command.resume_offset, device_key};
}

boost::asio::awaitable<void> carry_out_command(const CryptoState& state, const OpenedCommand& opened,
                                               CommandChannel& channel, UploadOwner owner) {
  if (opened.command.action != CommandAction::ReadDir) {
    if (auto request = decide_download(state, opened.command, opened.device_key)) {
      if (state.transfers) request->turns = state.transfers->stream_turns_of(owner);
      channel.start_stream(std::move(*request), opened.key);
    }
    co_return;
  }
  const ReadDirDecision decision = decide_read_dir(state, opened.command);
  if (decision.target) channel.print_read_dir(decision);
  const Json reply = read_dir_reply(decision.target, shared_folder_strings(decision.roots), decision.share_entire_pc);
  // A reply that cannot be sealed is not sent.
  if (auto envelope = seal_to_envelope_text(opened.key, to_compact_text(reply))) {
    co_await channel.send_reply(std::move(*envelope));
  }
}

}  // namespace calvenmoor
