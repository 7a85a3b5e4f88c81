/*
 * Tests the binary frame that carries an uploaded chunk and the JSON header inside it.
 * split_chunk_frame reads a four-byte big-endian length, takes that many bytes as the header and
 * leaves the rest as the payload. build_chunk_frame makes the inverse, and a round trip must give
 * back both parts unchanged. parse_chunk_metadata then turns the header text into the transfer's
 * fields, from either a keyed object or a positional array, and each refusal is pinned to its
 * exact message text.
 */
#include "files/chunk_metadata.hpp"

#include <gtest/gtest.h>

#include "files/chunk_frame.hpp"

namespace calvenmoor {
namespace {

// Each case is a whole message and what splitting must give: the header and payload on success, or
// the error text on failure, kept in the header field.
TEST(ChunkFrame, SplitsHeaderAndPayload) {
  struct Case {
    std::string message;
    std::string header;   // or the error
    std::string payload;
    bool ok;
  };
  using namespace std::string_literals;
  // Fewer than four bytes cannot hold the length, and a length of zero gives an empty header and
  // payload. A length larger than the bytes that follow, such as 3 before the two-byte "{}", is an
  // invalid size rather than a short header.
  const std::vector<Case> cases = {
      {"", "Chunk too small", "", false},
      {"\0\0\0"s, "Chunk too small", "", false},
      {"\0\0\0\0"s, "", "", true},
      {"\0\0\0\x02{}"s, "{}", "", true},
      {"\0\0\0\x02{}payload"s, "{}", "payload", true},
      {"\0\0\0\x03{}"s, "Invalid chunk size", "", false},
      {"\xff\xff\xff\xff"s, "Invalid chunk size", "", false},
      {"{\"ty"s, "Invalid chunk size", "", false},  // a text message read as a frame: L = 2,065,855,609
  };
  for (const auto& c : cases) {
    auto parts = split_chunk_frame(c.message);
    // has_value must match ok before either branch runs, so a wrong result stops the case here
    // instead of reading the wrong side of the expected.
    ASSERT_EQ(parts.has_value(), c.ok) << c.header;
    if (c.ok) {
      EXPECT_EQ(parts->header, c.header);
      EXPECT_EQ(parts->payload, c.payload);
    } else {
      EXPECT_EQ(parts.error(), c.header);
    }
  }
  // The payload starts with a zero byte and is built with an explicit length of 4, so a split that
  // stopped at the first zero would lose it. The header is bounded by its length, not by a
  // terminator.
  const std::string built = build_chunk_frame(R"({"a":1})", std::string("\0xyz", 4));
  auto parts = split_chunk_frame(built);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->header, R"({"a":1})");
  EXPECT_EQ(parts->payload, std::string("\0xyz", 4));
}

TEST(ChunkMetadata, AcceptsObjectAndArrayForms) {
  // Surrounding whitespace, an unknown field such as relativePath, and duplicate keys nested
  // inside an unknown field do not stop the parse.
  auto object = parse_chunk_metadata(
      R"( {"totalChunks":3,"chunkIndex":1,"fileSize":10,"fileName":"a.txt","transferId":"t1",
           "destinationFolder":"/d","relativePath":"x","extra":{"k":1,"k":2}} )");
  ASSERT_TRUE(object) << object.error();
  EXPECT_EQ(object->transfer_id, "t1");
  EXPECT_EQ(object->file_name, "a.txt");
  EXPECT_EQ(object->file_size, 10u);
  EXPECT_EQ(object->chunk_index, 1u);
  EXPECT_EQ(object->total_chunks, 3u);
  EXPECT_EQ(object->destination_folder, "/d");

  // Positional order is transferId, fileName, fileSize, chunkIndex, totalChunks, then an optional
  // destinationFolder. Five elements, a null sixth, and a null key in the object form all leave
  // destination_folder empty.
  for (const char* text : {R"(["t1","a.txt",10,1,3])", R"(["t1","a.txt",10,1,3,null])",
                           R"({"transferId":"t1","fileName":"a.txt","fileSize":10,"chunkIndex":1,"totalChunks":3,"destinationFolder":null})"}) {
    auto parsed = parse_chunk_metadata(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    EXPECT_EQ(parsed->destination_folder, std::nullopt) << text;
    EXPECT_EQ(parsed->total_chunks, 3u) << text;
  }
  // The largest u64 is accepted as a size, so fileSize is read as a full unsigned 64-bit value.
  auto array = parse_chunk_metadata(R"(["t1","a.txt",18446744073709551615,0,1,"/d"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->file_size, UINT64_MAX);
  EXPECT_EQ(array->destination_folder, "/d");
}

TEST(ChunkMetadata, RefusesEveryMalformedHeader) {
  // Every field but transferId, so a case can put a bad, missing or repeated transferId in front
  // of an otherwise valid object.
  const std::string valid_rest = R"("fileName":"a","fileSize":1,"chunkIndex":0,"totalChunks":1)";
  struct Case {
    std::string header;
    std::string error;
  };
  // Empty, truncated or trailing text is not a single value. A duplicate key at the top level is
  // refused, although duplicates nested in an unknown field passed above. A negative, fractional
  // or string index is refused, and 2^64 is read as floating point and refused as a u64. Arrays
  // need five or six elements. Broken UTF-8 is reported as such rather than as a JSON error, with
  // the index where the bad sequence starts.
  const std::vector<Case> cases = {
      {"", "Failed to parse metadata: not a single JSON value, expected struct ChunkMetadata"},
      {"{", "Failed to parse metadata: not a single JSON value, expected struct ChunkMetadata"},
      {R"({"transferId":"t",)" + valid_rest + "} x",
       "Failed to parse metadata: not a single JSON value, expected struct ChunkMetadata"},
      {R"({"transferId":"t","transferId":"u",)" + valid_rest + "}",
       "Failed to parse metadata: duplicate key in a JSON object, expected struct ChunkMetadata"},
      {"\"text\"", "Failed to parse metadata: invalid type: string \"text\", expected struct ChunkMetadata"},
      {"7", "Failed to parse metadata: invalid type: integer `7`, expected struct ChunkMetadata"},
      {"{" + valid_rest + "}", "Failed to parse metadata: missing field `transferId`"},
      {R"({"transferId":"t","fileName":"a","fileSize":1,"chunkIndex":0})",
       "Failed to parse metadata: missing field `totalChunks`"},
      {R"({"transferId":5,)" + valid_rest + "}",
       "Failed to parse metadata: invalid type: integer `5`, expected a string for field `transferId`"},
      {R"({"transferId":"t","fileName":"a","fileSize":1,"chunkIndex":-1,"totalChunks":1})",
       "Failed to parse metadata: invalid value: integer `-1`, expected u64 for field `chunkIndex`"},
      {R"({"transferId":"t","fileName":"a","fileSize":1,"chunkIndex":1.5,"totalChunks":1})",
       "Failed to parse metadata: invalid type: floating point `1.5`, expected u64 for field `chunkIndex`"},
      {R"({"transferId":"t","fileName":"a","fileSize":1,"chunkIndex":0,"totalChunks":"1"})",
       "Failed to parse metadata: invalid type: string \"1\", expected u64 for field `totalChunks`"},
      {R"({"transferId":"t","fileName":"a","fileSize":18446744073709551616,"chunkIndex":0,"totalChunks":1})",
       "Failed to parse metadata: invalid type: floating point `1.8446744073709552e+19`, expected u64 for field "
       "`fileSize`"},
      {R"({"transferId":"t",)" + valid_rest + R"(,"destinationFolder":false})",
       "Failed to parse metadata: invalid type: boolean `false`, expected a string for field `destinationFolder`"},
      {R"(["t","a",1,0])", "Failed to parse metadata: invalid length 4, expected struct ChunkMetadata with 6 elements"},
      {R"(["t","a",1,0,1,null,2])", "Failed to parse metadata: invalid length 7, expected fewer elements in array"},
      {R"(["t","a",true,0,1])",
       "Failed to parse metadata: invalid type: boolean `true`, expected u64 for field `fileSize`"},
      {"{\"transferId\":\"\xc3\x28\"}", "Invalid utf8 in metadata: invalid utf-8 sequence of 1 bytes from index 15"},
      {"[\"\xe2\x82", "Invalid utf8 in metadata: incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_chunk_metadata(c.header);
    // A case that parsed stops here, before error() would be read from a value.
    ASSERT_FALSE(parsed) << c.header;
    EXPECT_EQ(parsed.error(), c.error) << c.header;
  }
}

}  // namespace
}  // namespace calvenmoor
