#include "lan/handshake_pacing.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lan/refusal_lines.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

const auto kStranger = boost::asio::ip::make_address("10.0.0.66");
const auto kPhone = boost::asio::ip::make_address("10.0.0.7");

// A connection that is refused each time, handshake after handshake as soon as it may.
struct RefusedConnection {
  HandshakePace pace;
  // The wait before the next handshake, which is then refused.
  Duration refused_at(MonotonicTime now) {
    const Duration wait = pace.before_check(now);
    pace.after_check(true, now + wait);
    return wait;
  }
};

TEST(HandshakePacing, AConnectionsFirstRefusalsGoAtOnceThenOneASecond) {
  auto paces = std::make_shared<AddressPaces>();
  RefusedConnection connection{HandshakePace(paces, kStranger)};
  const MonotonicTime start = std::chrono::steady_clock::now();
  // A phone without the token, then with a mistyped one, then with the right one: no wait.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(connection.refused_at(start), Duration::zero()) << i;
  EXPECT_EQ(connection.refused_at(start + 200ms), Duration(800ms));
  EXPECT_EQ(connection.refused_at(start + 1000ms), Duration(1000ms));
  // A handshake that comes later than its turn does not wait.
  EXPECT_EQ(connection.refused_at(start + 5s), Duration::zero());
  // Another connection of the same address starts afresh.
  RefusedConnection other{HandshakePace(paces, kStranger)};
  EXPECT_EQ(other.refused_at(start + 5s), Duration::zero());
}

TEST(HandshakePacing, AcceptedHandshakesCostNothing) {
  auto paces = std::make_shared<AddressPaces>();
  HandshakePace pace(paces, kPhone);
  const MonotonicTime now = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(pace.before_check(now), Duration::zero()) << i;
    pace.after_check(false, now);
  }
}

TEST(HandshakePacing, AnAddressPastItsRateWaitsItsTurnsOneAfterAnother) {
  const HandshakePacingLimits limits{.free_refusals_per_connection = 1000, .address_rate = 10, .address_burst = 4};
  auto paces = std::make_shared<AddressPaces>(limits);
  const MonotonicTime start = std::chrono::steady_clock::now();
  std::vector<RefusedConnection> strangers;
  for (int i = 0; i < 8; ++i) strangers.push_back({HandshakePace(paces, kStranger)});
  // A burst of refusals goes at once.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(strangers[i].refused_at(start), Duration::zero()) << i;
  // Past it, handshakes that come together take turns 0.1 s apart.
  std::vector<Duration> waits;
  for (int i = 4; i < 8; ++i) waits.push_back(strangers[i].pace.before_check(start));
  EXPECT_EQ(waits, (std::vector<Duration>{100ms, 200ms, 300ms, 400ms}));
  // A waited turn was counted already: its refusal adds nothing more.
  for (int i = 4; i < 8; ++i) strangers[i].pace.after_check(true, start + waits[i - 4]);
  EXPECT_EQ(strangers[0].pace.before_check(start), Duration(500ms));
  // Another address is not held up, and a quiet address is whole again.
  RefusedConnection phone{HandshakePace(paces, kPhone)};
  EXPECT_EQ(phone.refused_at(start), Duration::zero());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(strangers[1].refused_at(start + 10s), Duration::zero()) << i;
}

// The first refusal's line at once, then one line a second with the number of the others.
TEST(RefusalLinesTest, RepeatedRefusalsArePrintedAsACount) {
  std::vector<std::pair<bool, std::string>> seen;
  set_print_observer([&](bool to_stderr, std::string_view line) { seen.emplace_back(to_stderr, line); });
  boost::asio::io_context io;
  RefusalLines lines(20ms);
  for (int i = 0; i < 5; ++i) {
    lines.print(RefusalKind::pairing_token, "token refused " + std::to_string(i), io.get_executor());
  }
  lines.print(RefusalKind::key_mismatch, "mismatch", io.get_executor());
  io.run();  // until both windows have closed
  // A refusal after a quiet window is printed whole again.
  io.restart();
  lines.print(RefusalKind::pairing_token, "token refused again", io.get_executor());
  io.run();
  set_print_observer({});
  const std::vector<std::pair<bool, std::string>> expected = {
      {false, "token refused 0"},
      {true, "mismatch"},
      {false, "🔒 Security warning: invalid or expired pairing token for 4 more handshakes in the last second"},
      {false, "token refused again"},
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace calvenmoor
