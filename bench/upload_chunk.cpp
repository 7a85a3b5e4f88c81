// handle_upload_chunk writing 512 KiB chunks into a file on tmpfs against a bare write()
// loop of the same chunks into a file in the same folder (open, writes, fsync, close), both
// measured in this run (alternating, median of several uploads each).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "bench_util.hpp"
#include "files/chunk_frame.hpp"
#include "files/upload_receiver.hpp"
#include "util/json.hpp"

namespace {

constexpr std::size_t kChunk = 512 * 1024;
constexpr int kChunks = 128;  // 64 MiB per upload

// Writes the payloads of the same frames, so both read their bytes from the same memory.
void bare_writes(const std::string& path, const std::vector<std::string>& frames) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (const auto& frame : frames) {
    const std::string_view payload = calvenmoor::split_chunk_frame(frame)->payload;
    std::size_t done = 0;
    while (done < payload.size()) {
      done += static_cast<std::size_t>(::write(fd, payload.data() + done, payload.size() - done));
    }
  }
  ::fsync(fd);
  ::close(fd);
  ::unlink(path.c_str());
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  calvenmoor::bench::ScratchDir scratch;
  const std::string folder = scratch.path().string();
  const std::string payload(kChunk, 'x');
  std::vector<std::string> frames;
  for (int i = 0; i < kChunks; ++i) {
    calvenmoor::Json header{{"transferId", "bench"},   {"fileName", "upload.bin"},
                            {"fileSize", kChunk * kChunks}, {"chunkIndex", i},
                            {"totalChunks", kChunks}, {"destinationFolder", folder}};
    frames.push_back(calvenmoor::build_chunk_frame(header.dump(), payload));
  }
  auto registry = calvenmoor::new_transfer_registry();
  const calvenmoor::UploadOwner owner = calvenmoor::new_upload_owner();
  const std::vector<std::string> roots = {folder};
  bool failed = false;
  auto upload = [&] {
    boost::asio::io_context io;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
      for (const auto& frame : frames) {
        auto result = co_await calvenmoor::handle_upload_chunk(frame, *registry, owner, "bench-phone", roots, false);
        if (!result) failed = true;
      }
    }, boost::asio::detached);
    io.run();
    ::unlink((scratch.path() / "upload.bin").c_str());
  };

  // Silence the completion line of each upload while measuring.
  int saved_stdout = ::dup(STDOUT_FILENO);
  int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  auto [bare, ours] =
      calvenmoor::bench::compare(kRuns, [&] { bare_writes(folder + "/bare.bin", frames); }, upload);
  ::dup2(saved_stdout, STDOUT_FILENO);

  const double mib = static_cast<double>(kChunk) * kChunks / (1024.0 * 1024.0);
  fmt::print("handle_upload_chunk, {} chunks of 512 KiB into {}: {:.0f} MiB/s; bare write() loop: {:.0f} MiB/s\n",
             kChunks, folder, mib / ours, mib / bare);
  fmt::print("throughput handle_upload_chunk / bare loop: {:.0f}% (goal >= 80%)\n", 100.0 * bare / ours);
  return failed ? 1 : 0;
}
