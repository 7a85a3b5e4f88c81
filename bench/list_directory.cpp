// list_directory on a folder of 100,000 entries against a bare readdir + fstatat loop over
// the same folder, both measured in this run (alternating, median of several passes each).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "files/access.hpp"

namespace {

// Adds size plus one for each entry, "." and ".." included, so every stat has a part in the result
// and empty files still count; an entry whose fstatat fails adds nothing.
std::uint64_t bare_listing(const std::string& path) {
  std::uint64_t total = 0;
  DIR* dir = ::opendir(path.c_str());
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    // The name is resolved against the open directory's descriptor, so no full path is built, and
    // a symlink is measured itself rather than its target.
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) total += info.st_size + 1;
  }
  ::closedir(dir);
  return total;
}

}  // namespace

int main() {
  constexpr int kEntries = 100'000;
  constexpr int kRuns = 15;
  calvenmoor::bench::ScratchDir scratch;
  const std::string folder = (scratch.path() / "Documents").string();
  ::mkdir(folder.c_str(), 0755);
  for (int i = 0; i < kEntries; ++i) {
    const std::string name = fmt::format("{}/photo-{:06}.jpg", folder, i);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Only every tenth file gets 10 bytes: 10,000 of the 100,000 are non-empty.
    if (i % 10 == 0) (void)!::write(fd, "some bytes", 10);
    ::close(fd);
  }

  // Writing the sum into a volatile keeps the compiler from dropping the bare loop.
  volatile std::uint64_t sink = 0;
  std::size_t listed = 0;
  auto [bare, ours] = calvenmoor::bench::compare(
      kRuns, [&] { sink = sink + bare_listing(folder); },
      [&] {
        auto entries = calvenmoor::list_directory(folder);
        // A failed listing counts as zero entries, which makes the exit status 1.
        listed = entries ? entries->size() : 0;
      });
  fmt::print("list_directory, {} entries on {}: {:.1f} ms; bare readdir+fstatat: {:.1f} ms\n", listed,
             scratch.path().parent_path().string(), ours * 1e3, bare * 1e3);
  fmt::print("ratio list_directory / bare loop: {:.2f}x (goal <= 1.5x)\n", ours / bare);
  return listed == kEntries ? 0 : 1;
}
