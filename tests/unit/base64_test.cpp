#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "identity/base64.hpp"

namespace calvenmoor {
namespace {

struct Valid {
  std::string bytes;
  std::string text;
};

TEST(Base64, EncodesAndDecodesCanonicalTexts) {
  const Valid cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xFF\xFE\xFD\x00\x01", 5), "//79AAE="},
      {std::string("\xFB\xFF", 2), "+/8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.text);
    auto decoded = base64_decode(c.text);
    ASSERT_TRUE(decoded) << c.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64, MatchesLibsodiumOnEveryLength) {
  std::string bytes;
  for (int length = 0; length < 200; ++length) {
    std::string expected(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    expected.resize(expected.size() - 1);  // the terminating zero
    ASSERT_EQ(base64_encode(bytes), expected) << length;
    ASSERT_EQ(base64_decode(expected).value(), bytes) << length;
    bytes.push_back(static_cast<char>(length * 37 + 11));
  }
}

struct Invalid {
  std::string text;
  std::string error;
};

TEST(Base64, RefusesNonCanonicalTextsWithTheFirstFault) {
  const Invalid cases[] = {
      // Characters outside the alphabet, wherever they are.
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"Zm9_YmFy", "Invalid symbol 95, offset 3."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9vYmFy====", "Invalid symbol 61, offset 8."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"=Zg=", "Invalid symbol 61, offset 0."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zm9v=", "Invalid symbol 61, offset 4."},
      // A length that cannot be base64.
      {"Z", "Invalid input length: 1"},
      {"Zm9vY", "Invalid input length: 5"},
      // Padding missing or short.
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      {"Zm9vYg", "Invalid padding"},
      // Unused bits of the last symbol set.
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace calvenmoor
