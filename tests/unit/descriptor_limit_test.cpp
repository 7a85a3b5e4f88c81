/*
 * Checks that raise_descriptor_limit lifts the soft open-file limit to the hard limit, returns the
 * new soft value and leaves the hard limit alone. A second call at the hard limit must change
 * nothing. The soft limit is first lowered to 256, and the saved limits are restored before any
 * assertion can end the test.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

#include "platform/descriptor_limit.hpp"

namespace calvenmoor {
namespace {

rlimit current_limit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit;
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardLimit) {
  const rlimit saved = current_limit();
  // Lowering and then raising shows nothing unless there is room above 256.
  if (saved.rlim_max <= 256) GTEST_SKIP() << "the hard limit is too low to lower and raise";
  rlimit lowered = saved;
  lowered.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  auto raised = raise_descriptor_limit();
  const rlimit now = current_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // The limits were already restored above, so a failure here cannot leave the process at 256.
  ASSERT_TRUE(raised) << raised.error();
  EXPECT_EQ(*raised, now.rlim_cur);
  EXPECT_EQ(now.rlim_max, saved.rlim_max) << "the hard limit is left as it is";
  // With an unlimited hard limit the soft value is not fixed, so only the rise is checked.
  if (saved.rlim_max != RLIM_INFINITY) { EXPECT_EQ(now.rlim_cur, saved.rlim_max); }
  EXPECT_GT(now.rlim_cur, lowered.rlim_cur);

  // Already at the hard limit: nothing changes.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
  auto unchanged = raise_descriptor_limit();
  ASSERT_TRUE(unchanged) << unchanged.error();
  EXPECT_EQ(*unchanged, now.rlim_cur);
  EXPECT_EQ(current_limit().rlim_cur, now.rlim_cur);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

}  // namespace
}  // namespace calvenmoor
