#include "lan/pending_connections.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace calvenmoor {
namespace {

using boost::asio::ip::make_address;

// Admits connections named "<address>#<n>" and records which ones the registry starts and
// which it closes; its clock moves only when a test moves it.
class Admissions {
 public:
  Admissions(std::size_t total, std::size_t per_source, std::chrono::milliseconds quiet_period = {})
      : pending_(total, per_source, quiet_period, [this] { return now_; }) {}
  // The places end one at a time, each out of the list first: one that ends may start a
  // waiting connection, which joins the list.
  ~Admissions() {
    while (!places_.empty()) release(places_.size() - 1);
  }

  bool admit(const std::string& address) {
    const std::string name = address + "#" + std::to_string(++count_);
    return pending_.admit(make_address(address), [this, name] { closed_.push_back(name); },
                           [this, name](PendingConnections::Place place) {
                             started_.push_back(name);
                             places_.emplace_back(name, std::move(place));
                           });
  }
  // The place of the connection admitted `index`-th (from 0) ends, as at its authentication.
  // Taken out of the list first: a waiting connection may start, and join it, as it ends.
  void release(std::size_t index) {
    auto place = std::move(places_[index].second);
    places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(index));
  }
  // The place of the connection called `name` ends.
  void release(const std::string& name) { release(index_of(name)); }
  void progress(const std::string& name) { places_[index_of(name)].second.note_progress(); }
  void pass(std::chrono::seconds time) { now_ += time; }

  std::vector<std::string> closed_;
  std::vector<std::string> started_;
  PendingConnections pending_;

 private:
  std::size_t index_of(const std::string& name) const {
    return static_cast<std::size_t>(std::ranges::find(places_, name, &Started::first) - places_.begin());
  }
  using Started = std::pair<std::string, PendingConnections::Place>;
  PendingConnections::TimePoint now_{};
  std::vector<Started> places_;
  int count_ = 0;
};

TEST(PendingConnections, ASourceAtItsBoundGivesUpItsOldestConnection) {
  Admissions admissions(10, 2);
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_TRUE(admissions.admit("10.0.0.2"));
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_TRUE(admissions.closed_.empty());
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_EQ(admissions.closed_, (std::vector<std::string>{"10.0.0.1#1", "10.0.0.1#3"}));
  EXPECT_EQ(admissions.pending_.size(), 3u);
}

TEST(PendingConnections, WhenTheTotalIsFullTheLargestSourceMakesRoom) {
  Admissions admissions(4, 3);
  for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.1"}) EXPECT_TRUE(admissions.admit(address));
  // A phone at a new address takes the place of the largest source's oldest connection.
  EXPECT_TRUE(admissions.admit("10.0.0.9"));
  EXPECT_EQ(admissions.closed_, (std::vector<std::string>{"10.0.0.1#1"}));
  // Now 10.0.0.1 holds 2, the others 1 each: a newcomer at 10.0.0.2 still makes room.
  EXPECT_TRUE(admissions.admit("10.0.0.2"));
  EXPECT_EQ(admissions.closed_.back(), "10.0.0.1#2");
  // 10.0.0.2 is now the largest: it is refused at once, closing nobody; others take its place.
  EXPECT_FALSE(admissions.admit("10.0.0.2"));
  EXPECT_EQ(admissions.closed_.size(), 2u);
  EXPECT_TRUE(admissions.admit("10.0.0.9"));
  EXPECT_EQ(admissions.closed_.back(), "10.0.0.2#3");
  EXPECT_EQ(admissions.pending_.size(), 4u);
}

TEST(PendingConnections, AReleasedPlaceIsFreeAgain) {
  Admissions admissions(2, 2);
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  admissions.release(0);  // #1 authenticated
  EXPECT_EQ(admissions.pending_.size(), 1u);
  EXPECT_TRUE(admissions.admit("10.0.0.2"));
  EXPECT_TRUE(admissions.closed_.empty());
  // A place whose connection was closed for a newcomer is not released a second time.
  EXPECT_TRUE(admissions.admit("10.0.0.3"));
  EXPECT_EQ(admissions.closed_, (std::vector<std::string>{"10.0.0.1#2"}));
  admissions.release(0);  // #2's place
  EXPECT_EQ(admissions.pending_.size(), 2u);
}

}  // namespace
}  // namespace calvenmoor

namespace calvenmoor {
namespace {

using namespace std::chrono_literals;
using Names = std::vector<std::string>;

// Honest phones behind one address (a NAT, a tether) all connecting at once: the ones beyond
// the address's bound wait their turn and start as places free; nobody is closed.
TEST(PendingConnections, ABurstFromOneAddressWaitsForPlacesAndClosesNobody) {
  Admissions admissions(100, 2, 10s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_EQ(admissions.started_, (Names{"10.0.0.1#1", "10.0.0.1#2"}));
  EXPECT_EQ(admissions.pending_.size(), 4u);
  EXPECT_TRUE(admissions.admit("10.0.0.2")) << "another address is not held up";
  admissions.release("10.0.0.1#2");
  EXPECT_EQ(admissions.started_.back(), "10.0.0.1#3");
  admissions.release("10.0.0.1#1");
  admissions.release("10.0.0.1#3");
  EXPECT_EQ(admissions.started_, (Names{"10.0.0.1#1", "10.0.0.1#2", "10.0.0.2#5", "10.0.0.1#3", "10.0.0.1#4"}));
  EXPECT_TRUE(admissions.closed_.empty());
  EXPECT_EQ(admissions.pending_.size(), 2u);
}

// Only a connection that has made no progress for the quiet period loses its place to a
// newcomer of its address; the place then goes to whoever waited longest.
TEST(PendingConnections, OnlyAQuietConnectionGivesUpItsPlace) {
  Admissions admissions(100, 2, 10s);
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  admissions.pass(5s);
  admissions.progress("10.0.0.1#2");
  admissions.pass(6s);  // #1 quiet for 11 s, #2 for 6 s
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_EQ(admissions.closed_, (Names{"10.0.0.1#1"}));
  EXPECT_EQ(admissions.started_.back(), "10.0.0.1#3");
  EXPECT_TRUE(admissions.admit("10.0.0.1"));  // #2 and #3 are not quiet: #4 waits
  EXPECT_EQ(admissions.closed_.size(), 1u);
  EXPECT_EQ(admissions.started_.size(), 3u);
  admissions.pass(5s);  // #2 quiet for 11 s
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_EQ(admissions.closed_, (Names{"10.0.0.1#1", "10.0.0.1#2"}));
  EXPECT_EQ(admissions.started_.back(), "10.0.0.1#4") << "the one that waited longest goes first";
  EXPECT_EQ(admissions.pending_.size(), 3u);  // #3, #4 and #5 waiting
}

// What waits is bounded too: per address (a stranger's newest connection closes his own oldest
// waiting one) and in the total (the address that holds the most gives up a waiting one first).
TEST(PendingConnections, WaitingConnectionsAreBounded) {
  Admissions admissions(6, 2, 10s);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(admissions.admit("10.0.0.1"));  // #1, #2 start; #3, #4 wait
  EXPECT_TRUE(admissions.admit("10.0.0.1"));
  EXPECT_EQ(admissions.closed_, (Names{"10.0.0.1#3"}));
  EXPECT_EQ(admissions.pending_.size(), 4u);
  EXPECT_TRUE(admissions.admit("10.0.0.2"));
  EXPECT_TRUE(admissions.admit("10.0.0.2"));
  EXPECT_EQ(admissions.pending_.size(), 6u);
  EXPECT_TRUE(admissions.admit("10.0.0.3"));
  EXPECT_EQ(admissions.closed_.back(), "10.0.0.1#4") << "a waiting connection goes before one in progress";
  EXPECT_EQ(admissions.started_.back(), "10.0.0.3#8");
  admissions.release("10.0.0.1#1");
  admissions.release("10.0.0.1#2");
  EXPECT_EQ(admissions.started_.back(), "10.0.0.1#5");
  EXPECT_EQ(admissions.pending_.size(), 4u);
}

TEST(PendingConnections, NothingStartsOnceTheRegistryIsGone) {
  std::vector<PendingConnections::Place> places;
  int started = 0;
  int closed = 0;
  auto start = [&](PendingConnections::Place place) {
    ++started;
    places.push_back(std::move(place));
  };
  {
    PendingConnections pending(10, 1, 10s);
    EXPECT_TRUE(pending.admit(make_address("10.0.0.1"), [&] { ++closed; }, start));
    EXPECT_TRUE(pending.admit(make_address("10.0.0.1"), [&] { ++closed; }, start));
    EXPECT_EQ(started, 1);
  }
  places.clear();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(closed, 0);
}

}  // namespace
}  // namespace calvenmoor
