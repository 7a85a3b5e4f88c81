#pragma once
// A LAN daemon running in-process on 127.0.0.1 with its own data folder, shared root and
// runtime, and the printed lines collected for the assertions.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "identity/crypto_state.hpp"
#include "lan/daemon.hpp"
#include "phone_client.hpp"
#include "util/runtime.hpp"

namespace calvenmoor::testing {

struct PrintedLine {
  bool to_stderr = false;
  std::string text;
};

class LanDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A phone connected to the daemon (not yet authenticated).
  std::unique_ptr<Phone> connect(const std::string& device_id);
  // A phone paired through a fresh pairing token.
  std::unique_ptr<Phone> paired_phone(const std::string& device_id);
  // Makes a pending pairing token as the pairing QR command does, created at `created`.
  std::string draw_token(MonotonicTime created = monotonic_now());

  std::vector<PrintedLine> lines() const;
  // Waits (generously) until a printed line equals `text`.
  bool wait_for_line(const std::string& text);
  bool printed(const std::string& text) const;
  // Polls `condition` for up to 60 seconds.
  static bool eventually(const std::function<bool()>& condition);

  bool is_connected(const std::string& device_id) const;

  // Another listener on 127.0.0.1 whose connections have `limits`; its endpoint.
  boost::asio::ip::tcp::endpoint start_daemon(const LanConnectionLimits& limits);

  std::filesystem::path root_;     // temporary folder of the test
  std::filesystem::path shared_;   // the shared root
  std::shared_ptr<CryptoState> state_;
  std::unique_ptr<ProgramRuntime> runtime_;
  boost::asio::ip::tcp::endpoint endpoint_;

 private:
  mutable std::mutex lines_mutex_;
  std::vector<PrintedLine> lines_;
};

}  // namespace calvenmoor::testing
