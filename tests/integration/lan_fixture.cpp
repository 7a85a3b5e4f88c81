/*
 * Builds an isolated daemon for each test: a temporary root with a shared folder and its own data
 * home, a random secret key, a two-thread runtime, and a listener on a loopback port. Each line
 * passed to the print observer is kept under a mutex. Tests drive phones against endpoint_, draw
 * pairing tokens into the shared state, and query the captured lines or the connected-peers table.
 * TearDown undoes SetUp in an order tied to ownership: peers first, then the runtime, then the
 * hooks and state, then the folder.
 */
#include "lan_fixture.hpp"

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <thread>

#include <boost/asio/co_spawn.hpp>

#include "files/transfer_registry.hpp"
#include "identity/base64.hpp"
#include "identity/trusted_devices.hpp"
#include "support/eventually.hpp"
#include "support/test_state.hpp"
#include "util/clock.hpp"
#include "util/print.hpp"
#include "util/spawn.hpp"

namespace calvenmoor::testing {

void LanDaemonTest::SetUp() {
  ASSERT_GE(sodium_init(), 0);
  // mkdtemp rewrites the trailing six X characters in place, so pattern must be a mutable string
  // and root_ is read from it only after the call succeeds.
  std::string pattern = (std::filesystem::temp_directory_path() / "calvenmoor-lan-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  root_ = pattern;
  shared_ = root_ / "share";
  std::filesystem::create_directories(shared_);
  // Paths resolved from XDG_DATA_HOME then land inside the temporary root and are removed with it.
  setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);

  // The observer is installed before the daemon starts, so its first lines are kept; printing can
  // come from runtime threads, hence the lock.
  set_print_observer([this](bool to_stderr, std::string_view text) {
    std::lock_guard lock(lines_mutex_);
    lines_.push_back({to_stderr, std::string(text)});
  });

  SecretKey secret{};
  randombytes_buf(secret.data(), secret.size());
  state_ = make_test_state({.secret_key = secret, .shared_folders = {shared_}});
  auto runtime = ProgramRuntime::create(2);
  ASSERT_TRUE(runtime);
  runtime_ = std::move(*runtime);
  endpoint_ = start_daemon({});
}

boost::asio::ip::tcp::endpoint LanDaemonTest::start_daemon(const LanConnectionLimits& limits) {
  // Port 0 lets the system pick a free port; the real port is read back below.
  auto acceptor = bind_lan_listener(runtime_->executor(), {boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  EXPECT_TRUE(acceptor) << acceptor.error();
  // On a bind failure the test is marked failed and a default endpoint comes back, so later
  // connects fail rather than the fixture aborting.
  if (!acceptor) return {};
  auto endpoint = acceptor->local_endpoint();
  spawn_task(runtime_->executor(), accept_lan_connections(std::move(*acceptor), state_, limits), "LAN accept loop");
  return endpoint;
}

void LanDaemonTest::TearDown() {
  // The queues belong to the runtime: the state's handles to them go before it does.
  state_->connected_peers.write([](ConnectedPeers& peers) { peers.clear(); });
  runtime_.reset();
  set_print_observer({});
  // Restores the clock that tests such as the token-age one replace.
  set_monotonic_clock({});
  state_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::unique_ptr<Phone> LanDaemonTest::connect(const std::string& device_id) {
  return std::make_unique<Phone>(endpoint_, device_id, state_->public_key);
}

std::unique_ptr<Phone> LanDaemonTest::paired_phone(const std::string& device_id) {
  auto phone = connect(device_id);
  EXPECT_TRUE(phone->pair(draw_token())) << device_id;
  return phone;
}

std::string LanDaemonTest::draw_token(MonotonicTime created) {
  auto token = new_pairing_token(created);
  // Only the text is returned; the state keeps the token together with its creation time, which
  // decides expiry.
  state_->pairing_token.set(*token);
  return token->text;
}

std::vector<PrintedLine> LanDaemonTest::lines() const {
  std::lock_guard lock(lines_mutex_);
  // A copy, so callers can scan it while the daemon keeps printing.
  return lines_;
}

bool LanDaemonTest::printed(const std::string& text) const {
  auto all = lines();
  return std::ranges::any_of(all, [&](const PrintedLine& line) { return line.text == text; });
}

bool LanDaemonTest::wait_for_line(const std::string& text) {
  return eventually([&] { return printed(text); });
}

bool LanDaemonTest::eventually(const std::function<bool()>& condition) {
  return testing::eventually(condition);
}

bool LanDaemonTest::is_connected(const std::string& device_id) const {
  return state_->connected_peers.read([&](const ConnectedPeers& peers) { return peers.contains(device_id); });
}

}  // namespace calvenmoor::testing
