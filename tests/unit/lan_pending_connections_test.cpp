#include "lan/pending_connections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace calvenmoor {
namespace {

using boost::asio::ip::make_address;

// Admits connections named "<address>#<n>" and records which ones the registry closes.
class Admissions {
 public:
  Admissions(std::size_t total, std::size_t per_source) : pending_(total, per_source) {}

  bool admit(const std::string& address) {
    const std::string name = address + "#" + std::to_string(++count_);
    auto place = pending_.admit(make_address(address), [this, name] { closed_.push_back(name); });
    if (!place) return false;
    places_.push_back(std::move(*place));
    return true;
  }
  // The place of the connection admitted `index`-th (from 0) ends, as at its authentication.
  void release(std::size_t index) { places_.erase(places_.begin() + static_cast<std::ptrdiff_t>(index)); }

  std::vector<std::string> closed_;
  PendingConnections pending_;

 private:
  std::vector<PendingConnections::Place> places_;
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
