// The LAN daemon's connections: listener lines, registration in `connected_peers`, the
// writer, and hostile clients.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>

#include "lan/config_push.hpp"
#include "lan/daemon.hpp"
#include "lan_fixture.hpp"
#include "support/open_descriptors.hpp"
#include "support/stranger_flood.hpp"
#include "util/spawn.hpp"

namespace calvenmoor::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

const tcp::endpoint kLoopbackAnyPort{asio::ip::make_address_v4("127.0.0.1"), 0};

const std::string kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// One masked client text frame (mask key zero, so the payload goes as it is); short payloads.
std::string client_text_frame(std::string_view payload) {
  std::string frame = {'\x81', static_cast<char>(0x80 | payload.size()), 0, 0, 0, 0};
  return frame.append(payload);
}

// Reads and discards until the daemon ends the stream: true when it does within 30 seconds.
bool closed_by_daemon(tcp::socket& socket) {
  timeval wait{30, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char sink[4096];
  for (;;) {
    boost::system::error_code error;
    socket.read_some(asio::buffer(sink), error);
    if (error) return error == asio::error::eof || error == asio::error::connection_reset;
  }
}

class LanConnectionsTest : public LanDaemonTest {
 protected:
  void push_config() { asio::co_spawn(runtime_->executor(), push_config_to_peers(state_), asio::use_future).get(); }
  std::size_t connected_count() const {
    return state_->connected_peers.read([](const ConnectedPeers& peers) { return peers.size(); });
  }
  // Time for the daemon to notice a closed connection when nothing observable follows.
  static void grace() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  std::size_t flood_size() const { return flood_ ? flood_->descriptors() : 0; }
  // Closed before the runtime goes, so the daemon's side of its connections ends first.
  void TearDown() override {
    flood_.reset();
    LanDaemonTest::TearDown();
  }

  std::unique_ptr<StrangerFlood> flood_;
};

TEST_F(LanConnectionsTest, DaemonPrintsItsStartAndListens) {
  std::uint16_t port = 0;
  {
    tcp::acceptor probe(runtime_->executor(), kLoopbackAnyPort);
    port = probe.local_endpoint().port();
  }
  const tcp::endpoint endpoint{asio::ip::make_address_v4("127.0.0.1"), port};
  spawn_task(runtime_->executor(), run_lan_daemon(state_, endpoint), "LAN daemon");
  EXPECT_TRUE(wait_for_line("Listening for incoming P2P connections on 127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(printed("Starting Calvenmoor Desktop Local P2P daemon..."));
  Phone phone(endpoint, "phone-a", state_->public_key);
  EXPECT_TRUE(phone.next_is_pong());
}

TEST_F(LanConnectionsTest, PortAlreadyInUsePrintsOneLineAndEnds) {
  auto done = asio::co_spawn(runtime_->executor(), run_lan_daemon(state_, endpoint_), asio::use_future);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const std::string expected =
      "Failed to bind to 127.0.0.1:" + std::to_string(endpoint_.port()) + ": Address already in use";
  EXPECT_TRUE(printed(expected));
  EXPECT_FALSE(printed("Listening for incoming P2P connections on 127.0.0.1:" + std::to_string(endpoint_.port())));
  EXPECT_TRUE(connect("phone-a")->next_is_pong());  // the listener that holds the port is unaffected
}

TEST_F(LanConnectionsTest, SecondConnectionOfADeviceTakesOverAndKeepsItsEntry) {
  auto first = paired_phone("phone-x");
  auto second = connect("phone-x");
  second->use_secret_key(first->secret_key());
  ASSERT_TRUE(second->pair());

  push_config();
  EXPECT_EQ(second->read_sealed().at("type"), "CONFIG");
  EXPECT_TRUE(first->next_is_pong());  // no push for the replaced connection
  first->send_command({{"action", "READ_DIR"}});
  EXPECT_EQ(first->read_sealed().at("status"), "SUCCESS");  // it still answers its own commands

  first->close();
  grace();
  EXPECT_TRUE(is_connected("phone-x"));
  push_config();
  EXPECT_EQ(second->read_sealed().at("type"), "CONFIG");
  second->close();
  EXPECT_TRUE(eventually([&] { return !is_connected("phone-x"); }));
}

// The daemon's socket of the connection from `phone` (found among this process's descriptors
// by its two ends); -1 when there is none.
int daemon_socket_of(const Phone& phone, const tcp::endpoint& daemon) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t local_size = sizeof local, peer_size = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 || local.sin_family != AF_INET ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == daemon.port() && ntohs(peer.sin_port) == phone.local_endpoint().port()) return fd;
  }
  return -1;
}

// A phone that vanishes without closing is found by the kernel: every accepted connection
// probes when idle and gives up on data that stays unacknowledged, within a couple of minutes.
TEST_F(LanConnectionsTest, AcceptedConnectionsFindAVanishedPhone) {
  auto phone = paired_phone("phone-a");
  const int fd = daemon_socket_of(*phone, endpoint_);
  ASSERT_GE(fd, 0);
  auto option = [fd](int level, int name) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
  const int idle = option(IPPROTO_TCP, TCP_KEEPIDLE);
  const int interval = option(IPPROTO_TCP, TCP_KEEPINTVL);
  const int probes = option(IPPROTO_TCP, TCP_KEEPCNT);
  const int user_timeout_ms = option(IPPROTO_TCP, TCP_USER_TIMEOUT);
  EXPECT_GT(probes, 0);
  EXPECT_LE(idle + interval * probes, 180) << "idle " << idle << " s, " << probes << " probes " << interval << " s apart";
  EXPECT_GT(user_timeout_ms, 0);
  EXPECT_LE(user_timeout_ms, 180'000);
  EXPECT_TRUE(phone->next_is_pong());
}

TEST_F(LanConnectionsTest, UnauthenticatedConnectionChangesNothing) {
  auto paired = paired_phone("phone-a");
  {
    auto stranger = connect("phone-b");
    stranger->send_handshake("wrong token");
    EXPECT_EQ(stranger->read_json().at("message"), "AUTH_CHALLENGE");
  }
  grace();
  EXPECT_EQ(connected_count(), 1u);
  EXPECT_TRUE(is_connected("phone-a"));
}

TEST_F(LanConnectionsTest, ClientsThatNeverFinishTheOpeningHandshakeBlockNobody) {
  asio::io_context io;
  tcp::socket silent(io), partial(io), garbage(io);
  silent.connect(endpoint_);
  partial.connect(endpoint_);
  asio::write(partial, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\n")));
  garbage.connect(endpoint_);
  asio::write(garbage, asio::buffer(std::string_view("hello there\r\n\r\n")));
  auto phone = paired_phone("phone-a");
  EXPECT_TRUE(phone->next_is_pong());
  // A request that is not a WebSocket upgrade is dropped.
  char byte;
  boost::system::error_code error;
  asio::read(garbage, asio::buffer(&byte, 1), error);
  EXPECT_TRUE(error);
}

TEST_F(LanConnectionsTest, RunningOutOfDescriptorsPausesAcceptingWithoutEndingIt) {
  asio::io_context io;
  tcp::socket waiting(io);
  waiting.open(tcp::v4());  // its descriptor exists before the limit is lowered
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  waiting.connect(endpoint_);  // completes in the backlog; the daemon's accept fails for now
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(waiting, asio::buffer(upgrade));
  std::string response(12, '\0');
  asio::async_read(waiting, asio::buffer(response), [](boost::system::error_code, std::size_t) {});
  io.run_for(std::chrono::seconds(30));
  EXPECT_EQ(response, "HTTP/1.1 101");
}

// Clients that do not finish the opening handshake, or do not authenticate after it, are
// closed once their time is up; an authenticated phone stays connected past both.
TEST_F(LanConnectionsTest, ConnectionsThatNeverOpenOrAuthenticateAreClosed) {
  using std::chrono::milliseconds;
  const auto endpoint = start_daemon({.opening_handshake_timeout = milliseconds(300),
                                      .authentication_timeout = milliseconds(600)});
  Phone phone(endpoint, "phone-a", state_->public_key);
  ASSERT_TRUE(phone.pair(draw_token()));
  struct Case {
    const char* client;
    std::string sent;
  };
  const std::string ping = client_text_frame(R"({"type":"PING"})");
  for (const Case& c : {Case{"silent TCP", ""}, Case{"unfinished request", "GET / HTTP/1.1\r\nHost: pc\r\n"},
                        Case{"WebSocket opened, then silent", kUpgradeRequest},
                        Case{"WebSocket opened, pings only", kUpgradeRequest + ping + ping},
                        Case{"WebSocket opened, refused handshake",
                             kUpgradeRequest + client_text_frame(R"({"type":"HANDSHAKE","deviceId":"x","publicKey":")" +
                                                                 encode_key(phone.public_key()) + R"(","otp":"no"})")}}) {
    SCOPED_TRACE(c.client);
    asio::io_context io;
    tcp::socket client(io);
    client.connect(endpoint);
    asio::write(client, asio::buffer(c.sent));
    EXPECT_TRUE(closed_by_daemon(client));
  }
  EXPECT_TRUE(phone.next_is_pong()) << "an authenticated connection has no timeout";
}

// Until its HANDSHAKE is accepted a connection reads only small messages; a larger one closes
// it. Authenticated, it reads messages up to the usual limit.
TEST_F(LanConnectionsTest, BeforeAuthenticationOnlySmallMessagesAreRead) {
  auto padded_ping = [](std::size_t size) {
    std::string text = R"({"type":"PING","pad":")";
    text.append(size - text.size() - 2, 'x');
    return text.append("\"}");
  };
  auto bystander = paired_phone("phone-a");
  {
    auto stranger = connect("phone-b");
    stranger->send_text(padded_ping(LAN_UNAUTHENTICATED_MESSAGE_MAX));
    EXPECT_EQ(stranger->read_json(), Json({{"type", "PONG"}})) << "a message at the limit is read";
  }
  struct Case {
    const char* message;
    std::function<void(Phone&)> send;
  };
  const std::vector<Case> refused = {
      {"text one byte over", [&](Phone& p) { p.send_text(padded_ping(LAN_UNAUTHENTICATED_MESSAGE_MAX + 1)); }},
      {"16 MiB of empty objects", [](Phone& p) {
         std::string array = "[";
         while (array.size() < LAN_MESSAGE_MAX - 4) array.append("{},");
         p.send_text(array.append("{}]"));
       }},
      {"binary one byte over", [](Phone& p) { p.send_binary(std::string(LAN_UNAUTHENTICATED_MESSAGE_MAX + 1, 'x')); }},
      // A frame that announces 16 MiB and never sends them.
      {"announced 16 MiB", [](Phone& p) { p.send_raw(std::string{'\x81', '\xFF', 0, 0, 0, 0, 1, 0, 0, 0, 1, 2, 3, 4}); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.message);
    auto stranger = connect("phone-b");
    try {
      c.send(*stranger);
    } catch (const std::exception&) {
      // The daemon may close before the whole message is written.
    }
    EXPECT_FALSE(stranger->read());
  }
  auto phone = paired_phone("phone-c");
  phone->send_text(padded_ping(4 * 1024 * 1024));
  EXPECT_EQ(phone->read_json(), Json({{"type", "PONG"}}));
  EXPECT_TRUE(bystander->next_is_pong());
}

TEST_F(LanConnectionsTest, WriterFailureEndsTheConnectionAndItsRegistration) {
  // A listener of the test's own, so that the PC side's writing direction can be broken.
  // The writer closes the socket once a write fails, which ends the message loop.
  tcp::acceptor acceptor(runtime_->executor(), kLoopbackAnyPort);
  auto socket = std::make_shared<std::shared_ptr<LanWebSocket>>();
  auto state = state_;
  asio::co_spawn(
      runtime_->executor(),
      [&acceptor, socket, state, executor = runtime_->executor()]() -> asio::awaitable<void> {
        auto stream = co_await acceptor.async_accept(asio::make_strand(executor), asio::use_awaitable);
        *socket = std::make_shared<LanWebSocket>(std::move(stream));
        co_await (*socket)->async_accept(asio::use_awaitable);
        co_await handle_lan_messages(*socket, state);
      },
      asio::detached);
  Phone phone(acceptor.local_endpoint(), "phone-w", state_->public_key);
  ASSERT_TRUE(phone.pair(draw_token()));
  ::shutdown(boost::beast::get_lowest_layer(**socket).native_handle(), SHUT_WR);
  // The first PONG makes the writer fail; a later message then ends the loop.
  EXPECT_TRUE(eventually([&] {
    try {
      phone.send_text(R"({"type":"PING"})");
    } catch (const std::exception&) {
    }
    return !is_connected("phone-w");
  }));
  EXPECT_TRUE(connect("phone-a")->next_is_pong());
}

TEST_F(LanConnectionsTest, OversizedMessagesCloseOnlyTheirOwnConnection) {
  auto bystander = paired_phone("phone-a");
  {
    auto hostile = paired_phone("phone-b");
    try {
      hostile->send_binary(std::string(16 * 1024 * 1024 + 1, 'x'));
    } catch (const std::exception&) {
      // The daemon may close before the whole message is written.
    }
    EXPECT_FALSE(hostile->read());
  }
  {
    // A frame header announcing an enormous payload is refused before any of it arrives.
    auto hostile = connect("phone-c");
    std::string header = {'\x82', '\xFF', '\x3F', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\xFF',
                          '\x01', '\x02', '\x03', '\x04'};
    hostile->send_raw(header);
    EXPECT_FALSE(hostile->read());
  }
  {
    // A text message of nothing but brackets is ignored without the parser's cost.
    auto hostile = paired_phone("phone-d");
    hostile->send_text(std::string(8 * 1024 * 1024, '['));
    EXPECT_TRUE(hostile->next_is_pong());
  }
  EXPECT_TRUE(bystander->next_is_pong());
  bystander->send_command({{"action", "READ_DIR"}});
  EXPECT_EQ(bystander->read_sealed().at("status"), "SUCCESS");
}

// Strangers at twenty addresses keep 2,000 idle connections open, reconnecting whenever they
// are closed: the daemon holds no more of them than its bound of unauthenticated connections,
// and a paired phone (at yet another address) still connects and authenticates.
TEST_F(LanConnectionsTest, FloodOfIdleConnectionsIsBoundedAndAPairedPhoneGetsIn) {
  const std::size_t bound = LanConnectionLimits{}.unauthenticated_total;
  auto trusted = paired_phone("phone-a");
  const SecretKey phone_key = trusted->secret_key();
  trusted.reset();
  ASSERT_TRUE(eventually([&] { return !is_connected("phone-a"); }));
  const std::size_t descriptors_before = open_descriptor_count();
  auto daemon_holds = [&] {
    const std::size_t open = open_descriptor_count();
    return open > descriptors_before + flood_size() ? open - descriptors_before - flood_size() : 0;
  };
  flood_ = std::make_unique<StrangerFlood>(endpoint_, 20, 100);
  EXPECT_TRUE(eventually([&] { return daemon_holds() <= bound; })) << daemon_holds() << " held by the daemon";
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_TRUE(eventually([&] {
      try {
        Phone phone(endpoint_, "phone-a", state_->public_key);
        phone.use_secret_key(phone_key);
        return phone.pair() && phone.next_is_pong();
      } catch (const std::exception&) {
        return false;
      }
    }));
  }
  EXPECT_GT(flood_->reconnects(), 0) << "strangers were closed to make room";
  EXPECT_LE(daemon_holds(), bound + 8) << "a few closes may still be on their way";
  // Every connection the strangers close ends on the daemon's side too, before the runtime goes.
  flood_.reset();
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= descriptors_before; }))
      << open_descriptor_count() << " open, " << descriptors_before << " before";
}

// Fifty paired phones behind one address (a NAT, a tether) connect at the same moment, more
// than that address's bound of unauthenticated connections: each one handshakes, lists and
// downloads a 5 MB file; the ones beyond the bound wait their turn, and none is closed.
TEST_F(LanConnectionsTest, ABurstOfPairedPhonesFromOneAddressAllGetIn) {
  constexpr int kPhones = 50;
  ASSERT_GT(static_cast<std::size_t>(kPhones), LanConnectionLimits{}.unauthenticated_per_source);
  constexpr std::size_t kFileSize = 5 * 1000 * 1000;
  {
    std::ofstream file(shared_ / "big.bin", std::ios::binary);
    file << std::string(kFileSize, 'b');
  }
  std::vector<SecretKey> keys;
  for (int i = 0; i < kPhones; ++i) {
    auto phone = paired_phone("phone-" + std::to_string(i));
    keys.push_back(phone->secret_key());
  }
  ASSERT_TRUE(eventually([&] { return connected_count() == 0; }));

  // Fifty downloads share the daemon's two workers, under the sanitizers on a busy machine
  // too: a phone's wait for its next message is not what this test checks.
  constexpr auto kPatience = std::chrono::seconds(180);
  std::latch go(kPhones);
  std::vector<std::string> failures(kPhones);
  std::vector<std::thread> phones;
  for (int i = 0; i < kPhones; ++i) {
    phones.emplace_back([&, i] {
      std::string& failure = failures[static_cast<std::size_t>(i)];
      go.arrive_and_wait();
      try {
        Phone phone(endpoint_, "phone-" + std::to_string(i), state_->public_key);
        phone.use_secret_key(keys[static_cast<std::size_t>(i)]);
        if (!phone.pair()) return void(failure = "handshake not accepted");
        phone.send_command({{"action", "READ_DIR"}});
        if (phone.read_sealed(kPatience).at("status") != "SUCCESS") return void(failure = "listing failed");
        phone.send_command({{"action", "DOWNLOAD_FILE"}, {"path", (shared_ / "big.bin").string()}});
        if (phone.read_sealed(kPatience).at("type") != "FILE_START") return void(failure = "no FILE_START");
        std::size_t received = 0;
        while (received < kFileSize) {
          const Json chunk = phone.read_sealed(kPatience);
          received += phone.open(chunk.at("nonce").get<std::string>(), chunk.at("data").get<std::string>()).size();
        }
        if (received != kFileSize) failure = "received " + std::to_string(received) + " bytes";
      } catch (const std::exception& error) {
        failure = error.what();
      }
    });
  }
  for (auto& phone : phones) phone.join();
  for (int i = 0; i < kPhones; ++i) EXPECT_EQ(failures[static_cast<std::size_t>(i)], "") << "phone-" << i;
}

TEST_F(LanConnectionsTest, ThousandsOfIdleConnectionsAndAPingFloodLeaveTheDaemonServing) {
  const std::size_t descriptors_before = open_descriptor_count();
  auto io = std::make_unique<asio::io_context>();
  std::vector<tcp::socket> idle;
  const std::string upgrade =
      "GET / HTTP/1.1\r\nHost: pc\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  for (int i = 0; i < 3000; ++i) {
    idle.emplace_back(*io);
    idle.back().connect(endpoint_);
    if (i % 2 == 0) asio::write(idle.back(), asio::buffer(upgrade));  // idle WebSocket connections
  }
  auto phone = paired_phone("phone-a");
  constexpr int kPings = 5000;
  for (int i = 0; i < kPings; ++i) phone->send_text(R"({"type":"PING"})");
  auto other = paired_phone("phone-b");
  EXPECT_TRUE(other->next_is_pong());
  int pongs = 0;
  for (int i = 0; i < kPings; ++i) {
    auto message = phone->read();
    if (message && message->payload == R"({"type":"PONG"})") ++pongs;
  }
  EXPECT_EQ(pongs, kPings);
  phone->send_command({{"action", "READ_DIR"}});
  EXPECT_EQ(phone->read_sealed().at("status"), "SUCCESS");
  // Every connection the clients close ends on the daemon's side too, before the runtime goes.
  phone.reset();
  other.reset();
  idle.clear();
  io.reset();
  EXPECT_TRUE(eventually([&] { return open_descriptor_count() <= descriptors_before; }))
      << open_descriptor_count() << " open, " << descriptors_before << " before";
}

}  // namespace
}  // namespace calvenmoor::testing
