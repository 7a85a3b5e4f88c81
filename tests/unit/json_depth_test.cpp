/*
 * Checks that both parsers accept arrays nested exactly kMaxJsonDepth deep and refuse one level
 * more, and that brackets inside strings do not count as nesting.
 */
#include <gtest/gtest.h>

#include "util/json.hpp"

namespace calvenmoor {
namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonDepth, ValuesNestedBeyondTheLimitAreRefusedByBothParsers) {
  EXPECT_TRUE(parse_lenient(nested(kMaxJsonDepth)));
  EXPECT_TRUE(parse_strict(nested(kMaxJsonDepth)));
  EXPECT_FALSE(parse_lenient(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_strict(nested(kMaxJsonDepth + 1)));
  EXPECT_FALSE(parse_lenient(std::string(16 * 1024 * 1024, '[')));
}

TEST(JsonDepth, BracketsInsideStringsDoNotCount) {
  // The value is 1000 '[', an escaped quote and 1000 '{'. Decoded, that is 1000 + 1 + 1000 = 2001
  // characters.
  const std::string deep_text = "{\"a\":\"" + std::string(1000, '[') + "\\\"" + std::string(1000, '{') + "\"}";
  auto parsed = parse_lenient(deep_text);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at("a").get<std::string>().size(), 2001u);
}

}  // namespace
}  // namespace calvenmoor
