// Test tool: a FUSE file system that never answers, mounted on DIR until standard input ends.
//   hung_mount DIR OUTER_NAMESPACE
// Run it in a private mount namespace (unshare --mount), giving the namespace that one was
// made from (readlink /proc/self/ns/mnt before unshare); it refuses to mount in that one.
// Prints "mounted" once the mount is in place; at the end of its input it aborts the
// connection (every call waiting on the mount fails) and detaches the mount.
#include <cstdio>

#include "support/hung_mount.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: hung_mount DIR OUTER_NAMESPACE\n");
    return 2;
  }
  auto mount = calvenmoor::testing::HungMount::mount(argv[1], argv[2]);
  if (!mount) {
    std::fprintf(stderr, "hung_mount: %s\n", mount.error().c_str());
    return 1;
  }
  std::printf("mounted\n");
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  (*mount)->release();
  return 0;
}
