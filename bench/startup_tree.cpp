// The real program's start with a tree of 50,000 folders shared, against a start with one
// empty folder shared: the time from starting the process to the LAN listener's line and to
// its window (on a private Xvfb display). Both starts alternate, median of several each.
// Runs inside the private network namespace (scripts/bench.sh): the program binds port 8765.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_util.hpp"
#include "identity/config.hpp"

// The spawned program inherits this environment, so the variables set with setenv in main
// (DISPLAY, HOME and the XDG folders) reach it.
extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTopFolders = 50;
constexpr int kFoldersEach = 1000;  // 50 x 1,000 + 50 = 50,050 folders
constexpr int kRuns = 3;
// window_shown anchors this with ^ and $, so only a window whose whole title equals it counts, not
// one whose title merely contains it.
const std::string kTitle = "Calvenmoor — Zero-Knowledge File Explorer";

// The mkdir results are ignored, so folders left from an earlier call do no harm; the names run
// from top00/sub0000 to top49/sub0999.
void make_tree(const fs::path& root) {
  fs::create_directories(root);
  for (int top = 0; top < kTopFolders; ++top) {
    const fs::path folder = root / fmt::format("top{:02}", top);
    ::mkdir(folder.c_str(), 0755);
    for (int i = 0; i < kFoldersEach; ++i) ::mkdir((folder / fmt::format("sub{:04}", i)).c_str(), 0755);
  }
}

// In a process group of its own, so that ending it ends the helper processes it started.
pid_t spawn(const std::vector<std::string>& args, int stdout_fd = -1) {
  std::vector<char*> argv;
  // The const_cast is needed only because posix_spawnp takes char* const*; the strings are never
  // written, and they live in `args` for the whole call.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  // The child's error output is sent to /dev/null so it never mixes with the figures printed here.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With a process group id of 0 the child leads a new group whose id is its own pid, which is why
  // kill(-pid) later reaches dbus-run-session, the program and anything they start.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value, not errno, so any nonzero result
  // becomes the -1 callers test for.
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool window_shown() {
  std::string command = fmt::format("xdotool search --name '^{}$' >/dev/null 2>&1", kTitle);
  return std::system(command.c_str()) == 0;
}

struct StartTimes {
  double listener = -1;
  double window = -1;
};

// Starts the program with `shared` as its only shared folder and waits (up to two minutes)
// for the listener's line and the window.
StartTimes time_start(const std::string& program, const fs::path& data, const fs::path& shared) {
  // The data folder is the same for every start, so the identity created by the warm-up start is
  // reused and only the shared folder differs between runs.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto loaded = calvenmoor::load_or_create_config();
  if (!loaded) std::abort();
  calvenmoor::SavedConfig config = std::move(*loaded);
  config.shared_folders = {shared.string()};
  config.share_entire_pc = false;
  if (!calvenmoor::save_config(config)) std::abort();

  int out[2];
  if (::pipe(out) != 0) std::abort();
  const auto start = Clock::now();
  // A private session bus, as a desktop session has one: the tray item needs it.
  const pid_t pid = spawn({"dbus-run-session", "--", program}, out[1]);
  ::close(out[1]);
  StartTimes times;
  FILE* lines = ::fdopen(out[0], "r");
  char* line = nullptr;
  std::size_t capacity = 0;
  // The loop ends at the first matching line or at end of file; end of file can only arrive
  // because the parent closed its copy of the pipe's write end after spawning.
  while (times.listener < 0 && ::getline(&line, &capacity, lines) > 0) {
    if (std::string_view(line).starts_with("Listening for incoming P2P connections on ")) {
      // Both times count from before the spawn, so they include dbus-run-session's own start.
      times.listener = std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  // The two-minute limit is measured from the start, so time spent waiting for the listener's line
  // is deducted from it.
  while (times.window < 0 && Clock::now() - start < 120s) {
    if (window_shown()) times.window = std::chrono::duration<double>(Clock::now() - start).count();
    else ::usleep(10'000);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::free(line);
  std::fclose(lines);
  return times;
}

struct Display {
  pid_t pid;
  std::string name;
};

std::optional<Display> start_display() {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  // -displayfd makes Xvfb pick a free display and write its number to that descriptor, which the
  // child inherits because the pipe was opened without close-on-exec.
  const pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  ::close(fds[1]);
  if (pid < 0) return std::nullopt;
  char number[16] = {};
  // One read of at most 15 bytes leaves a zero at the end; "1\n" becomes ":1\n" and then ":1"
  // after the trim below.
  const ssize_t n = ::read(fds[0], number, sizeof number - 1);
  ::close(fds[0]);
  if (n <= 0) return std::nullopt;
  std::string display = ":" + std::string(number, static_cast<std::size_t>(n));
  while (!display.empty() && (display.back() == '\n')) display.pop_back();
  return Display{pid, display};
}

}  // namespace

int main() {
  using namespace calvenmoor;
  // The program is found beside the benchmark's build folder: for build/bench/startup_tree this
  // gives build/src/calvenmoor.
  const std::string program = (fs::canonical("/proc/self/exe").parent_path().parent_path() / "src" / "calvenmoor").string();
  if (!fs::exists(program)) {
    fmt::print("no program at {}\n", program);
    return 1;
  }
  auto display = start_display();
  if (!display) {
    fmt::print("Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display->name.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  bench::ScratchDir scratch;
  setenv("HOME", (scratch.path() / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (scratch.path() / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (scratch.path() / "cache").c_str(), 1);
  const fs::path runtime_dir = scratch.path() / "run";
  fs::create_directories(runtime_dir);
  // The XDG base directory rules require the runtime folder to be owned by the user and reachable
  // only by them, hence mode 0700.
  fs::permissions(runtime_dir, fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);

  const fs::path empty = scratch.path() / "empty";
  fs::create_directories(empty);
  const fs::path tree = scratch.path() / "tree";
  make_tree(tree);
  const fs::path data = scratch.path() / "data";

  std::vector<double> base_listener, base_window, tree_listener, tree_window;
  time_start(program, data, empty);  // warm-up: the first start creates the identity
  // Each run starts the empty share and the tree one after the other, so slow drift on the machine
  // affects both sides alike.
  for (int run = 0; run < kRuns; ++run) {
    auto base = time_start(program, data, empty);
    auto measured = time_start(program, data, tree);
    base_listener.push_back(base.listener);
    base_window.push_back(base.window);
    tree_listener.push_back(measured.listener);
    tree_window.push_back(measured.window);
  }
  const double bl = bench::median(base_listener), bw = bench::median(base_window);
  const double tl = bench::median(tree_listener), tw = bench::median(tree_window);
  fmt::print("start to the listener's line: {:.3f} s with {} folders shared, {:.3f} s with one empty folder ({:.2f}x)\n",
             tl, kTopFolders * (kFoldersEach + 1), bl, tl / bl);
  fmt::print("start to the window: {:.3f} s with {} folders shared, {:.3f} s with one empty folder ({:.2f}x)\n", tw,
             kTopFolders * (kFoldersEach + 1), bw, tw / bw);
  fmt::print("(-1: not reached within two minutes)\n");
  std::fflush(stdout);
  ::kill(-display->pid, SIGTERM);
  ::waitpid(display->pid, nullptr, 0);
  return 0;
}
