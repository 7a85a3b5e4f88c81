/*
 * Runs the start of a download that both channels share. start_download waits for a turn when the
 * request carries turns, opens the file with open_stream_file and plans the stream. It then
 * announces a fresh download through announce_file, or seeks to the offset of a resume. Each
 * failure maps to a DownloadStartError step, which print_download_start_error turns into a line.
 * The StartedDownload it returns holds the turn, so the turn lasts as long as the caller keeps
 * that value.
 */
#include "files/download_start.hpp"

#include <unistd.h>

#include <cerrno>

#include "wire/envelope.hpp"
#include "platform/system_error.hpp"
#include "util/print.hpp"
#include "util/utf8.hpp"

namespace calvenmoor {
namespace {

boost::asio::awaitable<void> announce_file(const DownloadRequest& request, const SecretKey& secret,
                                           const StartedDownload& started, const SendText& send_text) {
  const StreamPlan& plan = started.plan;
  // FILE_START carries the total chunk count of the plan and the size read when the file was
  // opened.
  const std::string start =
      to_compact_text(file_start_message(plan.file_name, plan.total_chunks, started.file.size, plan.transfer_id));
  auto key = box_key(secret, request.device_key);
  // When key derivation or sealing fails, FILE_START is silently not sent and the stream still
  // goes on.
  if (!key) co_return;
  auto envelope = seal_to_envelope_text(*key, start);
  if (!envelope) co_return;
  co_await send_text(std::move(*envelope));
}

}  // namespace

boost::asio::awaitable<std::expected<StartedDownload, DownloadStartError>> start_download(
    const DownloadRequest& request, const SecretKey& secret, const SendText& send_text) {
  using Step = DownloadStartError::Step;
  // Without turns in the request, this stays default-constructed and the stream starts at once.
  StreamTurns::Turn turn;
  if (request.turns) {
    auto given = co_await StreamTurns::wait_for_turn(request.turns);
    // The refusal carries the path, which print_download_start_error puts in its line.
    if (!given) co_return std::unexpected(DownloadStartError{Step::refused, path_text(request.path)});
    turn = std::move(*given);
  }
  auto opened = co_await open_stream_file(request.scope, request.path);
  if (!opened) {
    const auto failed = opened.error().step;
    // Every StreamFileError step other than not_allowed and open is reported as metadata.
    const Step step = failed == StreamFileError::Step::not_allowed ? Step::not_allowed
                      : failed == StreamFileError::Step::open      ? Step::open
                                                                   : Step::metadata;
    co_return std::unexpected(DownloadStartError{step, std::move(opened.error().text)});
  }
  auto plan = plan_stream(request.path, opened->size, request.resume, request.file_id, request.resume_offset);
  if (!plan) co_return std::unexpected(DownloadStartError{Step::transfer_id, std::move(plan.error())});
  StartedDownload started{std::move(*opened), std::move(*plan), std::move(turn)};

  // Announcing and seeking exclude each other: only a fresh download is announced and only a
  // resume seeks. A failed seek therefore never follows a FILE_START.
  if (!request.resume) co_await announce_file(request, secret, started, send_text);
  // A DOWNLOAD_FILE always starts at the first byte, whatever offset its command carried.
  // The streams read at offsets from `plan.start_offset`; the seek checks that offset once.
  if (request.resume && request.resume_offset != 0 &&
      ::lseek(started.file.file.get(), static_cast<off_t>(request.resume_offset), SEEK_SET) < 0) {
    // errno is read right after the failed lseek, before any other call can change it.
    co_return std::unexpected(DownloadStartError{Step::seek, system_error_text(errno)});
  }
  co_return std::move(started);
}

void print_download_start_error(const DownloadStartError& error, std::string_view stream_name) {
  switch (error.step) {
    case DownloadStartError::Step::refused:
      print_fmt("Download of '{}' refused: too many downloads on this connection", error.text);
      break;
    case DownloadStartError::Step::open:
      print_fmt("Failed to open file for {}: {}", stream_name, error.text);
      break;
    case DownloadStartError::Step::metadata:
      print_fmt("Failed to read metadata for {}: {}", stream_name, error.text);
      break;
    case DownloadStartError::Step::seek:
      print_fmt("Failed to seek file for resumption: {}", error.text);
      break;
    case DownloadStartError::Step::not_allowed:
    case DownloadStartError::Step::transfer_id:
      break;  // refused as a path outside the roots is, or the random source failed: the task ends
  }
}

}  // namespace calvenmoor
