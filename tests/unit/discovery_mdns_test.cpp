/*
 * Tests building mDNS service records, the line printed for each discovered peer, and the bounded
 * channel that carries discoveries to a printing thread. make_mdns_service_record splits the
 * service type into type and domain. It refuses bad instance names, bad host names and addresses
 * that are not valid IPv4, returning error text. log_mdns_discoveries reads events until the
 * channel is disconnected. A channel of capacity 1 makes send wait for room, and disconnect makes
 * both waiting and later sends return false.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "discovery/avahi_responder.hpp"
#include "discovery/mdns.hpp"
#include "discovery/mdns_events.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

TEST(MdnsServiceRecord, SplitsTheTypeAndRefusesWhatCannotBePublished) {
  auto record = make_mdns_service_record(MDNS_SERVICE_TYPE, "pc-ab12", "pc-ab12.local.", "10.77.0.1", 8765,
                                         {{"publicKey", "key"}});
  ASSERT_TRUE(record) << record.error();
  // MDNS_SERVICE_TYPE splits into _calvenmoor._tcp and local, and the host keeps its trailing dot.
  EXPECT_EQ(record->type, "_calvenmoor._tcp");
  EXPECT_EQ(record->domain, "local");
  EXPECT_EQ(record->host, "pc-ab12.local.");

  struct Case {
    std::string instance, host, address, error;
  };
  // The failing cases are 64-character labels, an empty instance, an empty label between two dots,
  // an IPv6 address and an octet above 255.
  const std::vector<Case> cases = {
      {"pc.example.org-ab12", "pc.example.org-ab12.local.", "10.0.0.1", ""},  // a dotted HOSTNAME
      {"pc-ab12", "pc-ab12.local.", "127.0.0.1", ""},
      {std::string(64, 'a'), "pc-ab12.local.", "10.0.0.1", "Invalid service name"},  // a long HOSTNAME
      {"", "pc-ab12.local.", "10.0.0.1", "Invalid service name"},
      {"pc-ab12", "pc..local.", "10.0.0.1", "Invalid host name"},
      {"pc-ab12", std::string(64, 'a') + ".local.", "10.0.0.1", "Invalid host name"},
      {"pc-ab12", "pc-ab12.local.", "fe80::1", "Invalid address"},
      {"pc-ab12", "pc-ab12.local.", "10.0.0.256", "Invalid address"},
  };
  for (const auto& c : cases) {
    auto made = make_mdns_service_record(MDNS_SERVICE_TYPE, c.instance, c.host, c.address, 8765, {});
    // An empty string stands for success, so one comparison covers both outcomes.
    EXPECT_EQ(made ? std::string() : made.error(), c.error) << c.instance << " " << c.host << " " << c.address;
  }
  EXPECT_FALSE(make_mdns_service_record("calvenmoor.local.", "pc", "pc.local.", "10.0.0.1", 8765, {}));
}

TEST(MdnsDiscoveries, LineShowsTheFirstAddressOrTheFallback) {
  EXPECT_EQ(discovered_peer_line({{"10.0.0.2", "10.0.0.3"}, 8765}, "10.0.0.9"),
            "🎯 mDNS Discovered local peer at 10.0.0.2:8765");
  // With no addresses, the fallback address is shown with the event's own port.
  EXPECT_EQ(discovered_peer_line({{}, 9000}, "10.0.0.9"), "🎯 mDNS Discovered local peer at 10.0.0.9:9000");
}

TEST(MdnsDiscoveries, ConsumerPrintsEveryEventUntilDisconnected) {
  std::mutex mutex;
  std::vector<std::string> lines;
  set_print_observer([&](bool to_stderr, std::string_view line) {
    std::lock_guard lock(mutex);
    lines.push_back((to_stderr ? "err: " : "") + std::string(line));
  });
  MdnsEventChannel events(1);  // the sender waits for the consumer
  std::thread consumer([&] { log_mdns_discoveries(events, "10.0.0.9"); });
  // Capacity 1 makes each later send wait until the consumer has taken the event before it, so
  // lines print in send order.
  EXPECT_TRUE(events.send({{"10.0.0.2"}, 8765}));
  EXPECT_TRUE(events.send({{}, 8765}));
  EXPECT_TRUE(events.send({{"10.0.0.3"}, 1234}));
  events.disconnect();
  consumer.join();
  // After disconnect, a send fails instead of queueing.
  EXPECT_FALSE(events.send({{"10.0.0.4"}, 1}));
  set_print_observer({});
  // Disconnecting does not drop what was already queued.
  EXPECT_EQ(lines, (std::vector<std::string>{"🎯 mDNS Discovered local peer at 10.0.0.2:8765",
                                             "🎯 mDNS Discovered local peer at 10.0.0.9:8765",
                                             "🎯 mDNS Discovered local peer at 10.0.0.3:1234"}));
}

TEST(MdnsDiscoveries, DisconnectWakesAWaitingSender) {
  MdnsEventChannel events(1);
  ASSERT_TRUE(events.send({{"10.0.0.2"}, 1}));
  std::thread sender([&] { EXPECT_FALSE(events.send({{"10.0.0.3"}, 2})); });
  // Gives the second send time to block on the full channel; disconnect must then wake it with
  // false.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let it start waiting
  events.disconnect();
  sender.join();
}

}  // namespace
}  // namespace calvenmoor
