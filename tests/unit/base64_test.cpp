#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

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

std::string sodium_encode(std::string_view bytes) {
  std::string expected(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(expected.data(), expected.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  expected.resize(expected.size() - 1);  // the terminating zero
  return expected;
}

TEST(Base64, MatchesLibsodiumOnEveryLength) {
  std::string bytes;
  for (int length = 0; length < 200; ++length) {
    const std::string expected = sodium_encode(bytes);
    ASSERT_EQ(base64_encode(bytes), expected) << length;
    ASSERT_EQ(base64_decode(expected).value(), bytes) << length;
    bytes.push_back(static_cast<char>(length * 37 + 11));
  }
}

// The wide encoder takes 24 bytes per step and leaves the last few to the scalar loop:
// every byte value at every position of a step, every length around the step boundaries,
// and a whole download chunk, each appended behind text that must stay as it was.
TEST(Base64, MatchesLibsodiumAcrossWideSteps) {
  std::string all_values;
  for (int round = 0; round < 3; ++round) {
    for (int value = 0; value < 256; ++value) all_values.push_back(static_cast<char>(value * (2 * round + 1) + round));
  }
  std::string chunk(512 * 1024 + 7, '\0');
  randombytes_buf(chunk.data(), chunk.size());
  std::vector<std::string_view> inputs = {all_values, chunk};
  for (std::size_t skip = 0; skip < 24; ++skip) {
    for (std::size_t length = 20; length <= 80; ++length) inputs.push_back(std::string_view(all_values).substr(skip, length));
  }
  for (std::string_view input : inputs) {
    std::string out = "prefix";
    base64_encode_append(input, out);
    ASSERT_EQ(out, "prefix" + sodium_encode(input)) << input.size();
  }
}

// In place, the bytes lie at the end of the text's room and each step copies its 3 KiB out
// before the text reaches them: every length around the steps, and a whole download chunk,
// give the text another buffer would hold.
TEST(Base64, EncodesInPlaceAsIntoAnotherBuffer) {
  std::string bytes(512 * 1024 + 7, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::vector<std::size_t> lengths = {bytes.size(), 9216, 9217};
  for (std::size_t length = 0; length < 64; ++length) lengths.push_back(length);
  for (std::size_t length = 3066; length < 3080; ++length) lengths.push_back(length);
  for (std::size_t length = 6140; length < 6150; ++length) lengths.push_back(length);
  for (std::size_t length : lengths) {
    const std::string_view input = std::string_view(bytes).substr(0, length);
    std::string buffer(base64_encoded_size(length), '\0');
    std::copy(input.begin(), input.end(), buffer.end() - static_cast<std::ptrdiff_t>(length));
    base64_encode_in_place(buffer.data(), length);
    ASSERT_EQ(buffer, sodium_encode(input)) << length;
  }
}

// The wide decoder takes 32 characters per step and stops at a step holding a character
// outside the alphabet: every length around the step boundaries decodes back, and a stray
// character at any position is named by its own offset (the first of two when there are two).
TEST(Base64, DecodesAcrossWideSteps) {
  std::string bytes(200, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  for (std::size_t length = 0; length <= bytes.size(); ++length) {
    const std::string_view input = std::string_view(bytes).substr(0, length);
    ASSERT_EQ(base64_decode(sodium_encode(input)).value(), input) << length;
  }
  const std::string text = sodium_encode(bytes + 'x');  // 268 characters, no padding
  for (std::size_t offset = 0; offset < text.size(); ++offset) {
    for (const char stray : {'-', '\x80', '\0', '='}) {
      std::string broken = text;
      broken[offset] = stray;
      if (offset + 37 < broken.size()) broken[offset + 37] = '*';
      if (stray == '=' && offset + 1 == text.size()) continue;  // may be canonical padding
      auto decoded = base64_decode(broken);
      ASSERT_FALSE(decoded) << offset;
      EXPECT_EQ(decoded.error(), fmt::format("Invalid symbol {}, offset {}.", static_cast<std::uint8_t>(stray), offset));
    }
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
