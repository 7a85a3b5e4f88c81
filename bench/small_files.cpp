// One phone downloading 2,000 files of 16 KiB one after another over one LAN connection
// (daemon in a child process), against `scp -r` of the same folder over loopback from a
// private sshd started here, in the same run. Alternating rounds, medians.
// Usage: bench_small_files [files] [KiB] (defaults 2000 and 16). Needs /usr/sbin/sshd (the
// bench script installs openssh-server).
//
// The phone does what a real one does: opens FILE_START, then the chunk (the envelope and the
// chunk's own sealing) and compares its bytes with the file.
#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "bench_util.hpp"
#include "lan_bench.hpp"

namespace fs = std::filesystem;

namespace calvenmoor::bench {
namespace {

std::string file_name(int index) { return fmt::format("small-{:05}.bin", index); }

int run(const std::vector<std::string>& args) {
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    std::_Exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An sshd of its own on 127.0.0.1 (inside the bench's network namespace), accepting one key.
class PrivateSshd {
 public:
  explicit PrivateSshd(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    fs::create_directories("/run/sshd");  // its privilege separation folder
    if (run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()}) != 0 ||
        run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "client_key").string()}) != 0) {
      throw std::runtime_error("ssh-keygen failed");
    }
    fs::copy_file(dir / "client_key.pub", dir / "authorized_keys");
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    std::ofstream config(dir / "sshd_config");
    config << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
           << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
           << "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n"
              "Subsystem sftp internal-sftp\n";
    config.close();
    sshd_ = ::fork();
    if (sshd_ == 0) {
      const int null_fd = ::open("/dev/null", O_WRONLY);
      ::dup2(null_fd, STDERR_FILENO);
      const std::string config_path = (dir / "sshd_config").string();
      // sshd re-executes itself, which needs the absolute path as its name.
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", config_path.c_str(), nullptr);
      std::_Exit(127);
    }
    // Ready once a connection is accepted.
    for (int attempt = 0; attempt < 200; ++attempt) {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      boost::system::error_code error;
      probe.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)}, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("sshd did not start");
  }
  ~PrivateSshd() {
    ::kill(sshd_, SIGTERM);
    int status = 0;
    ::waitpid(sshd_, &status, 0);
  }

  // Copies `remote` (a folder) to `local` with scp -r; true when scp succeeded.
  bool copy(const fs::path& remote, const fs::path& local) const {
    return run({"scp", "-q", "-r", "-P", std::to_string(port_), "-i", (dir_ / "client_key").string(), "-o",
                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                "root@127.0.0.1:" + remote.string(), local.string()}) == 0;
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t sshd_ = -1;
};

}  // namespace
}  // namespace calvenmoor::bench

int main(int argc, char** argv) {
  using namespace calvenmoor;
  if (sodium_init() < 0) return 1;
  const int files = argc > 1 ? std::stoi(argv[1]) : 2000;
  const std::uint64_t file_size = (argc > 2 ? std::stoull(argv[2]) : 16) * 1024;
  bench::ScratchDir scratch;
  const auto shared = scratch.path() / "share";
  const auto folder = shared / "small";
  fs::create_directories(folder);
  for (int i = 0; i < files; ++i) bench::write_pattern_file(folder / bench::file_name(i), file_size);

  bench::DaemonProcess daemon(shared, scratch.path() / "data", 1, 0);
  const bench::PrivateSshd sshd(scratch.path() / "ssh");
  boost::asio::io_context io;
  bench::BenchPhone phone(io, daemon.endpoint(), 0, daemon.pc_key());
  phone.handshake();
  const std::string expected = [&] {
    std::string bytes(file_size, '\0');
    for (std::uint64_t i = 0; i < file_size; ++i) bytes[i] = bench::pattern_byte(i);
    return bytes;
  }();

  bool exact = true;
  auto program = [&] {
    for (int i = 0; i < files; ++i) {
      phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", "small/" + bench::file_name(i)}});
      Json file_start = phone.open_envelope(phone.read());
      const std::uint64_t chunks = file_start.at("totalChunks");
      for (std::uint64_t c = 0; c < chunks; ++c) {
        auto bytes = phone.open_chunk(phone.read(), c);
        exact = exact && bytes && *bytes == std::string_view(expected).substr(c * STREAM_CHUNK_SIZE, STREAM_CHUNK_SIZE);
      }
    }
  };
  int copy_round = 0;
  auto scp = [&] {
    const auto target = scratch.path() / fmt::format("scp-{}", copy_round++);
    exact = sshd.copy(folder, target) && exact;
    exact = exact && static_cast<int>(std::distance(fs::directory_iterator(target), fs::directory_iterator{})) == files;
    fs::remove_all(target);
  };
  constexpr int kRounds = 3;
  const double daemon_start = bench::process_cpu_seconds(daemon.pid());
  const auto times = bench::compare(kRounds, scp, program);
  const double daemon_cpu = (bench::process_cpu_seconds(daemon.pid()) - daemon_start) / (kRounds + 1);
  if (bench::PerfRecording::wanted()) {  // one more pass, profiled, outside the figures
    bench::PerfRecording perf(daemon.pid(), "small_files");
    program();
  }
  daemon.stop();

  const double program_rate = files / times.measured;
  const double scp_rate = files / times.baseline;
  fmt::print("{} files of {} KiB one after another over one connection: {:.0f} files/s ({:.2f} s), {}\n", files,
             file_size / 1024, program_rate, times.measured, exact ? "all exact" : "MISMATCH");
  fmt::print("scp -r of the same folder over loopback: {:.0f} files/s ({:.2f} s)\n", scp_rate, times.baseline);
  fmt::print("daemon CPU per download: {:.2f} ms\n", daemon_cpu / files * 1e3);
  fmt::print("program / scp: {:.2f}x (goal >= 1.0x)\n", program_rate / scp_rate);
  return exact ? 0 : 1;
}
