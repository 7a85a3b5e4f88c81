/*
 * Checks the helpers that keep printed text on one line: escaping of control, line-breaking,
 * direction-changing and invalid bytes, the test for characters that could disguise an upload
 * name, and the length cut for device ids. The last test shows print_fmt escaping its argument,
 * seen through the print observer, so a forged line stays inside one printed line.
 */
#include "util/line_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/print.hpp"

namespace calvenmoor {
namespace {

// `disguising`: whether an upload name holding the text is refused for it (bytes that are not
// UTF-8 never reach a name: names come in JSON text).
TEST(LineText, EscapesWhatBreaksOrDisguisesALineAndNothingElse) {
  struct Case {
    std::string text;
    std::string escaped;
    bool disguising;
  };
  const std::vector<Case> cases = {
      {"plain words, 'quoted' (and \\ kept)", "plain words, 'quoted' (and \\ kept)", false},
      {"🔑 handshake: [caf\u00e9 \u05d0] paired", "🔑 handshake: [caf\u00e9 \u05d0] paired", false},
      {"x\n🔑 forged", "x\\n🔑 forged", true},
      {"a\rb\tc", "a\\rb\\tc", true},
      {std::string("nul\0here", 8), "nul\\x00here", true},
      {"\x1b[2Jclear", "\\x1b[2Jclear", true},
      {"del\x7f", "del\\x7f", true},
      {"next\xc2\x85line", "next\\u0085line", true},
      {"c1 \xc2\x9f end", "c1 \\u009f end", true},
      {"ls\u2028ps\u2029", "ls\\u2028ps\\u2029", true},
      {"bidi\u202etxt.exe", "bidi\\u202etxt.exe", true},
      {"\u200e\u200f\u202a\u2066\u2069", "\\u200e\\u200f\\u202a\\u2066\\u2069", true},
      {"\u00a0\u2027\u202f\u206a", "\u00a0\u2027\u202f\u206a", false},  // their neighbours
      {"bad \xff byte", "bad \\xff byte", false},
      {"cut \xe2\x80", "cut \\xe2\\x80", false},
      {"\xc0\x8a overlong newline", "\\xc0\\x8a overlong newline", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escaped_for_line(c.text), c.escaped) << c.escaped;
    EXPECT_EQ(holds_disguising_character(c.text), c.disguising) << c.escaped;
  }
}

TEST(LineText, LongDeviceIdsAreCutAtACharacterBoundary) {
  EXPECT_EQ(device_id_for_line("phone-1"), "phone-1");
  // An id of exactly the maximum length comes back whole, with no ellipsis.
  const std::string exact(kPrintedDeviceIdMax, 'a');
  EXPECT_EQ(device_id_for_line(exact), exact);
  // A longer id is cut to the maximum and then followed by "…".
  EXPECT_EQ(device_id_for_line(std::string(64 * 1024, 'a')), exact + "…");
  // "é" is two bytes: a cut that would split the last one keeps it out whole.
  const std::string accents = std::string(kPrintedDeviceIdMax - 1, 'a') + "\u00e9\u00e9";
  // max-1 letters plus a two-byte character would come to max+1 bytes, so that character and
  // everything after it are dropped.
  EXPECT_EQ(device_id_for_line(accents), std::string(kPrintedDeviceIdMax - 1, 'a') + "…");
}

TEST(LineText, APrintedLineStaysOneLine) {
  std::vector<std::string> seen;
  set_print_observer([&](bool, std::string_view line) { seen.emplace_back(line); });
  // The argument holds a newline and a fake second message; escaping keeps it within this single
  // line.
  print_fmt("🔒 Security warning: invalid or expired pairing token for: {}",
            "x\n🔑 Multi-device handshake: [forged-by-stranger] paired");
  set_print_observer({});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0],
            "🔒 Security warning: invalid or expired pairing token for: x\\n🔑 Multi-device handshake: "
            "[forged-by-stranger] paired");
}

}  // namespace
}  // namespace calvenmoor
