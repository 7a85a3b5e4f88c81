// Multicast DNS discovery against a real avahi-daemon with a private system bus, both
// started inside the test network namespace by mdns_responder.sh.
#include <gtest/gtest.h>

#include <sodium.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "discovery/mdns.hpp"
#include "identity/keys.hpp"
#include "util/print.hpp"
#include "util/runtime.hpp"
#include "support/test_state.hpp"

namespace calvenmoor::testing {
namespace {

namespace asio = boost::asio;

const std::filesystem::path kResponderScript = std::filesystem::path(CALVENMOOR_TEST_SOURCE_DIR) / "integration" / "mdns_responder.sh";

int run_command(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string command_output(const std::string& command) {
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buffer;
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    ::pclose(pipe);
  }
  return output;
}

bool eventually(const std::function<bool()>& condition) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

class MdnsDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // libdbus reads the system bus address once per process, so every test of a process
    // puts its bus at the same path.
    dir_ = std::filesystem::temp_directory_path() / ("calvenmoor-mdns-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ASSERT_TRUE(std::filesystem::create_directory(dir_));
    bus_address_ = "unix:path=" + (dir_ / "bus").string();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address_.c_str(), 1);
    set_print_observer([this](bool to_stderr, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back((to_stderr ? "err: " : "") + std::string(text));
    });
    auto runtime = ProgramRuntime::create(2);
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
  }

  void TearDown() override {
    // The browse consumers wait on the blocking pool until their responders go.
    end_mdns_discovery();
    if (started_) run_command(kResponderScript.string() + " stop " + dir_.string());
    runtime_.reset();
    set_print_observer({});
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Starts the private bus and daemon; false (and the test skipped) where they cannot run.
  bool start_responder() {
    int code = run_command(kResponderScript.string() + " start " + dir_.string());
    if (code == 3) return false;  // not root, not in the namespace, or the tools are missing
    EXPECT_EQ(code, 0) << "avahi-daemon did not start";
    started_ = code == 0;
    return started_;
  }

  std::shared_ptr<CryptoState> make_state(std::string device_id) {
    SecretKey secret{};
    randombytes_buf(secret.data(), secret.size());
    return make_test_state(
        {.device_id = std::move(device_id), .secret_key = secret, .trusted_file = dir_ / "trusted_devices.json"});
  }

  void discover(std::shared_ptr<CryptoState> state) {
    auto done = asio::co_spawn(runtime_->executor(), run_mdns_discovery(std::move(state)), asio::use_future);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool printed(const std::string& line) { return std::ranges::count(lines(), line) > 0; }
  bool wait_for_line(const std::string& line) {
    return eventually([&] { return printed(line); });
  }
  bool wait_for_line_starting(const std::string& prefix) {
    return eventually([&] { return std::ranges::any_of(lines(), [&](const std::string& l) { return l.starts_with(prefix); }); });
  }

  // What avahi-browse resolves for the service type, as its parsable lines.
  std::string browse_with_avahi() {
    return command_output("DBUS_SYSTEM_BUS_ADDRESS='" + bus_address_ +
                          "' timeout 20 avahi-browse --resolve --parsable --terminate _calvenmoor._tcp 2>/dev/null");
  }

  std::filesystem::path dir_;
  std::string bus_address_;
  std::unique_ptr<ProgramRuntime> runtime_;
  bool started_ = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(MdnsDiscoveryTest, RegistersItselfAndResolvesItsOwnService) {
  if (!start_responder()) GTEST_SKIP() << "avahi-daemon cannot run here";
  auto state = make_state("calvenmoor-pc-a1b2");
  discover(state);
  EXPECT_TRUE(printed("✅ mDNS Service registered: calvenmoor-pc-a1b2"));
  EXPECT_TRUE(printed("🔍 Browsing for mDNS services of type _calvenmoor._tcp.local."));
  EXPECT_TRUE(wait_for_line("🎯 mDNS Discovered local peer at 10.77.0.1:8765"));

  // The record as another browser on the link sees it: host, address, port and key.
  const std::string expected = "=;v0;IPv4;calvenmoor-pc-a1b2;_calvenmoor._tcp;local;calvenmoor-pc-a1b2.local;"
                               "10.77.0.1;8765;\"publicKey=" + encode_key(state->public_key) + "\"";
  EXPECT_TRUE(eventually([&] { return browse_with_avahi().find(expected) != std::string::npos; }))
      << browse_with_avahi();
  for (const auto& line : lines()) EXPECT_FALSE(line.starts_with("err: ")) << line;
}

TEST_F(MdnsDiscoveryTest, PrintsEveryServiceOfTheTypeThatItResolves) {
  if (!start_responder()) GTEST_SKIP() << "avahi-daemon cannot run here";
  // Another peer on the link, published through the daemon under its own host name.
  FILE* other = ::popen(("DBUS_SYSTEM_BUS_ADDRESS='" + bus_address_ +
                         "' exec avahi-publish --service other-peer _calvenmoor._tcp 9123 publicKey=x 2>&1")
                            .c_str(),
                        "r");
  ASSERT_NE(other, nullptr);
  discover(make_state("calvenmoor-pc-c3d4"));
  EXPECT_TRUE(wait_for_line("🎯 mDNS Discovered local peer at 10.77.0.1:9123"));
  EXPECT_TRUE(wait_for_line("🎯 mDNS Discovered local peer at 10.77.0.1:8765"));
  run_command(kResponderScript.string() + " stop " + dir_.string());  // ends avahi-publish too
  started_ = false;
  ::pclose(other);
}

TEST_F(MdnsDiscoveryTest, RefusedRecordEndsDiscoveryBeforeRegistering) {
  if (!start_responder()) GTEST_SKIP() << "avahi-daemon cannot run here";
  // A device id longer than a DNS label (a long HOSTNAME) cannot be an instance name.
  discover(make_state(std::string(60, 'h') + "-a1b2"));
  EXPECT_EQ(lines(), std::vector<std::string>{"err: Failed to build mdns service record: Invalid service name"});
}

TEST_F(MdnsDiscoveryTest, WithoutTheDaemonDiscoveryPrintsOneFailureAndWaits) {
  // No bus at the address, so no responder can be created. Nothing multicasts.
  discover(make_state("calvenmoor-pc-e5f6"));
  auto all = lines();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].starts_with("err: Failed to create mdns daemon: ")) << all[0];
}

// The record of `device_id` as another browser on the link resolves it.
std::string resolved_record(const std::shared_ptr<CryptoState>& state) {
  return "=;v0;IPv4;" + state->device_id + ";_calvenmoor._tcp;local;" + state->device_id + ".local;10.77.0.1;8765;";
}

TEST_F(MdnsDiscoveryTest, ADaemonThatStartsLaterGetsTheServiceAndTheBrowse) {
  auto state = make_state("calvenmoor-pc-0a0b");
  discover(state);
  ASSERT_EQ(lines().size(), 1u);
  ASSERT_TRUE(lines()[0].starts_with("err: Failed to create mdns daemon: ")) << lines()[0];
  if (!start_responder()) GTEST_SKIP() << "avahi-daemon cannot run here";
  EXPECT_TRUE(wait_for_line("✅ mDNS Service registered: calvenmoor-pc-0a0b"));
  EXPECT_TRUE(wait_for_line("🔍 Browsing for mDNS services of type _calvenmoor._tcp.local."));
  EXPECT_TRUE(wait_for_line("🎯 mDNS Discovered local peer at 10.77.0.1:8765"));
  EXPECT_TRUE(eventually([&] { return browse_with_avahi().find(resolved_record(state)) != std::string::npos; }))
      << browse_with_avahi();
}

TEST_F(MdnsDiscoveryTest, TheServiceComesBackWithARestartedDaemon) {
  if (!start_responder()) GTEST_SKIP() << "avahi-daemon cannot run here";
  auto state = make_state("calvenmoor-pc-0c0d");
  discover(state);
  const std::string registered = "✅ mDNS Service registered: calvenmoor-pc-0c0d";
  ASSERT_TRUE(printed(registered));
  // Stopped twice over: the daemon alone, then the daemon with its bus.
  for (const char* how : {"daemon", "bus"}) {
    SCOPED_TRACE(how);
    const auto before = std::ranges::count(lines(), registered);
    if (std::string_view(how) == "daemon") {
      run_command("kill $(cat " + (dir_ / "avahi.pid").string() + ")");
      ASSERT_TRUE(wait_for_line_starting("err: ❌ mDNS daemon went away: "));
      run_command(kResponderScript.string() + " stop " + dir_.string());
    } else {
      run_command(kResponderScript.string() + " stop " + dir_.string());
    }
    started_ = false;
    ASSERT_TRUE(start_responder());
    EXPECT_TRUE(eventually([&] { return std::ranges::count(lines(), registered) > before; }));
    EXPECT_TRUE(eventually([&] { return browse_with_avahi().find(resolved_record(state)) != std::string::npos; }))
        << browse_with_avahi();
  }
}

}  // namespace
}  // namespace calvenmoor::testing
