/*
 * Tests the helpers that turn shared folders and peers into saved text and back.
 * drop_shared_folder removes every root whose text equals the given text exactly, so differences
 * in case or a trailing slash keep a root. Folder text conversion replaces invalid byte sequences
 * and keeps order, empty entries and duplicates. Each peer key is written as base64 text that
 * decodes back to the same bytes.
 */
#include <gtest/gtest.h>

#include "identity/crypto_state.hpp"
#include "identity/keys.hpp"

namespace calvenmoor {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(SharedFolders, DropRemovesExactMatchesOnly) {
  struct Case {
    Paths roots;
    std::string text;
    Paths left;
  };
  const Case cases[] = {
      {{"/a", "/B", "/c"}, "/b", {"/a", "/B", "/c"}},
      {{"/a", "/b", "/c"}, "/b/", {"/a", "/b", "/c"}},
      {{"/b", "/a", "/b", "/c"}, "/b", {"/a", "/c"}},
      {{"/a"}, "/x", {"/a"}},
      {{"/caf\xFF"}, "/caf\xEF\xBF\xBD", {}},
  };
  // Copies each case because cases is const and drop_shared_folder edits roots in place.
  for (auto c : cases) {
    drop_shared_folder(c.roots, c.text);
    EXPECT_EQ(c.roots, c.left) << c.text;
  }
}

TEST(SharedFolders, TextConversionIsLossyAndKeepsOrder) {
  EXPECT_EQ(shared_folder_strings({"/z", "/caf\xC3\xA9", "/bad\xED\xA0\x80name", ""}),
            (std::vector<std::string>{"/z", "/caf\xC3\xA9", "/bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDname", ""}));
  EXPECT_EQ(to_shared_folder_paths({"", "rel", "rel"}), (Paths{"", "rel", "rel"}));
}

TEST(Peers, ListAndSavedMapEncodeEachKey) {
  EXPECT_TRUE(peer_list({}).empty());
  PublicKey key{};
  key[31] = 0xFF;
  PeerMap peers{{"phone", key}, {"tablet", PublicKey{}}};
  for (const auto& info : peer_list(peers)) {
    EXPECT_EQ(info.public_key_b64.size(), 44u);
    EXPECT_EQ(info.public_key_b64.back(), '=');
    EXPECT_EQ(decode_key(info.public_key_b64), peers.at(info.device_id));
  }
  auto saved = saved_peer_map({{"phone", key}});
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(decode_key(saved.at("phone")), key);
  EXPECT_EQ(to_compact_text(PeerInfo{"p", "k"}.to_json()), R"({"device_id":"p","public_key_b64":"k"})");
}

}  // namespace
}  // namespace calvenmoor
