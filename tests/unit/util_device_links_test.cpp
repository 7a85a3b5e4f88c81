#include "util/device_links.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace calvenmoor {
namespace {

// Each live link is told of a revoked device; a link that has ended (its registration gone,
// also after being moved from or replaced) is not told any more.
TEST(DeviceLinksTest, RevokeTellsTheLiveLinksOnly) {
  DeviceLinks links;
  std::vector<std::string> told;
  auto link = [&](std::string name) {
    return links.add([&told, name](const std::string& device) { told.push_back(name + ":" + device); });
  };
  auto first = link("first");
  std::optional<DeviceLinks::Registration> second = link("second");
  auto third = link("third");
  links.end_links_of("phone-a");
  EXPECT_EQ(told, (std::vector<std::string>{"first:phone-a", "second:phone-a", "third:phone-a"}));

  told.clear();
  second.reset();
  third = link("rebound");  // a connection that authenticated again
  DeviceLinks::Registration moved = std::move(first);
  links.end_links_of("phone-b");
  EXPECT_EQ(told, (std::vector<std::string>{"first:phone-b", "rebound:phone-b"}));
}

}  // namespace
}  // namespace calvenmoor
