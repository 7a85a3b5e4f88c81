/*
 * Checks path_is_within against a table of base and path pairs. Containment must hold on whole
 * path components, so "/data" holds "/data/x" but not "/database", and relative paths follow the
 * same rule.
 */
#include "util/path_within.hpp"

#include <gtest/gtest.h>

namespace calvenmoor {
namespace {

struct WithinCase {
  const char* base;
  const char* path;
  bool within;
};

TEST(PathIsWithin, ComparesWholeComponents) {
  const WithinCase cases[] = {
      {"/data", "/data", true},       {"/data", "/data/x", true},   {"/data", "/data/x/y", true},
      {"/data", "/database", false},  {"/data/x", "/data", false},  {"/", "/anything", true},
      {"/a/b", "/a/bc/d", false},     {"/a/b", "/c/a/b", false},    {"relative/a", "relative/a/b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_is_within(c.base, c.path), c.within) << c.base << " within " << c.path;
  }
}

}  // namespace
}  // namespace calvenmoor
