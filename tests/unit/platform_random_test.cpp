#include "platform/random.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace calvenmoor {
namespace {

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kHex = "0123456789abcdef";
constexpr std::string_view kLowerAndDigits = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kLettersAndDigits = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The text has the length asked for and only characters of its alphabet.
TEST(RandomText, HasTheLengthAndOnlyTheAlphabet) {
  for (std::string_view alphabet : {kDigits, kHex, kLowerAndDigits, kLettersAndDigits, std::string_view("x")}) {
    for (std::size_t length : {0u, 1u, 4u, 16u, 1000u}) {
      auto text = random_text(alphabet, length);
      ASSERT_TRUE(text) << text.error();
      EXPECT_EQ(text->size(), length);
      EXPECT_EQ(text->find_first_not_of(alphabet), std::string::npos) << *text;
    }
  }
}

// Every character of the alphabet turns up, the last ones too (an index off by one, or a
// short alphabet table, would never draw them). 200 draws per character make a miss
// practically impossible.
TEST(RandomText, UsesEveryCharacter) {
  for (std::string_view alphabet : {kDigits, kHex, kLowerAndDigits, kLettersAndDigits}) {
    auto text = random_text(alphabet, alphabet.size() * 200);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(std::set<char>(text->begin(), text->end()), std::set<char>(alphabet.begin(), alphabet.end()));
  }
}

// The numbers stay below the bound and reach each value below it.
TEST(RandomBelow, StaysBelowTheBoundAndReachesEveryValue) {
  for (std::uint32_t bound : {1u, 2u, 3u, 10u, 62u}) {
    std::set<std::uint32_t> seen;
    for (std::uint32_t i = 0; i < bound * 200; ++i) {
      auto number = random_below(bound);
      ASSERT_TRUE(number) << number.error();
      ASSERT_LT(*number, bound);
      seen.insert(*number);
    }
    EXPECT_EQ(seen.size(), bound);
  }
}

// 8-4-4-4-12 lowercase hex digits, version 4, variant 10xx; two draws differ.
TEST(RandomUuid, IsAVersion4UuidInLowercaseHex) {
  std::set<std::string> drawn;
  for (int i = 0; i < 64; ++i) {
    auto uuid = random_uuid();
    ASSERT_TRUE(uuid) << uuid.error();
    ASSERT_EQ(uuid->size(), 36u) << *uuid;
    for (std::size_t at = 0; at < uuid->size(); ++at) {
      if (at == 8 || at == 13 || at == 18 || at == 23) {
        EXPECT_EQ((*uuid)[at], '-') << *uuid;
      } else {
        EXPECT_NE(kHex.find((*uuid)[at]), std::string_view::npos) << *uuid;
      }
    }
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    EXPECT_NE(std::string_view("89ab").find((*uuid)[19]), std::string_view::npos) << *uuid;
    drawn.insert(*uuid);
  }
  EXPECT_EQ(drawn.size(), 64u);
}

}  // namespace
}  // namespace calvenmoor
