/*
 * Exercises the trusted-device store against a real file in a fresh temporary folder: loading,
 * checking, adding, revoking and saving entries, and how damaged or unreadable files are treated.
 * Each test gets its own fixture, whose store points at trusted_devices.json inside that folder.
 * Its helpers write raw bytes to the path, read the file back whole, or build a clock point from a
 * seconds count. Tests call the free store functions on that one store, then check either the
 * returned values or the file's exact text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "identity/settings_file.hpp"
#include "identity/trusted_devices.hpp"
#include "support/as_other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "platform/atomic_file.hpp"
#include "util/print.hpp"

namespace calvenmoor {
namespace {

using testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;

class TrustedDevices : public ::testing::Test {
 protected:
  // Binary mode writes the text byte for byte, with no newline translation, and replaces whatever
  // the file held before.
  void write(const std::string& text) { std::ofstream(store.file(), std::ios::binary) << text; }
  // The .value() call throws on a failed read, so a test that expects a file aborts if it is
  // missing.
  std::string read() { return read_whole_file(store.file()).value(); }
  // Builds a point s seconds from the epoch; a negative s gives a point before it, which the test
  // at 135 relies on.
  system_clock::time_point at(long long s) { return system_clock::time_point(seconds(s)); }

  TempDir dir;
  // Declared after dir so the folder exists first; members are built in declaration order.
  TrustedDeviceStore store{dir / "trusted_devices.json"};
};

TEST_F(TrustedDevices, MissingFileReadsAsEmpty) {
  EXPECT_TRUE(load_trusted_devices(store).value().empty());
  EXPECT_FALSE(is_trusted_device(store, "phone").value());
}

// Every case must load as an empty list, leave exactly one renamed copy holding the old bytes, and
// print exactly one error line.
TEST_F(TrustedDevices, DamagedFilesAreKeptAsideWithALineAndReadAsEmpty) {
  std::string truncated = R"([{"device_id":"a","paired_at":1},{"device_id":"b","paired_at":2}])";
  // Cutting three characters removes `2}]`, so the text ends in `"paired_at":` with no value.
  truncated.resize(truncated.size() - 3);
  struct Case {
    std::string text;
    // When set, this builds something other than a regular file at the store path, and no text is
    // written.
    std::function<void(const std::filesystem::path&)> make = nullptr;
  };
  const std::vector<Case> cases = {
      {truncated},
      {""},
      {"not json"},
      {R"({"device_id":"phone","paired_at":1})"},
      {R"([{"device_id":"phone"}])"},
      {R"([{"device_id":"phone","paired_at":-1}])"},
      {R"([{"device_id":"phone","paired_at":1.5}])"},
      {R"([{"device_id":"phone","paired_at":18446744073709551616}])"},
      {R"([{"device_id":7,"paired_at":1}])"},
      {R"([{"device_id":"phone","device_id":"x","paired_at":1}])"},
      {R"([{"device_id":"phone","paired_at":1}] x)"},
      {"\xEF\xBB\xBF[]"},
      {"[\"\xFF\"]"},
      {"[" + std::string(kMaxSettingsFileSize, ' ') + "]"},
      {"", [](const auto& path) { std::filesystem::create_directory(path); }},
      {"", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"", [](const auto& path) { std::filesystem::create_symlink("/dev/zero", path); }},
  };
  // The trace shows this index, counting from 0, so a failure names its case.
  int case_number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_number++);
    // Clears both the previous case's kept copy and the list written at 92, so the single-entry
    // count at 84 holds per case.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(entry);
    if (c.make) {
      c.make(store.file());
    } else {
      write(c.text);
    }
    std::vector<std::string> errors;
    // Collects only error-output lines; it is removed right after the load so later prints don't
    // reach the captured vector.
    set_print_observer([&](bool to_stderr, std::string_view line) {
      if (to_stderr) errors.emplace_back(line);
    });
    auto devices = load_trusted_devices(store);
    set_print_observer({});
    ASSERT_TRUE(devices) << devices.error();
    EXPECT_TRUE(devices->empty());
    std::vector<std::filesystem::path> kept;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) kept.push_back(entry.path());
    // The store's own name is gone, so the damaged file was moved aside, not copied.
    ASSERT_EQ(kept.size(), 1u) << "only the kept file is there";
    EXPECT_THAT(kept[0].filename().string(), ::testing::StartsWith("trusted_devices.json.damaged-"));
    // Only text cases have bytes to compare; a directory, pipe or link has none.
    if (!c.make) { EXPECT_EQ(testing::read_file(kept[0]), c.text); }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::HasSubstr(store.file().string()));
    EXPECT_THAT(errors[0], ::testing::HasSubstr("kept it as " + kept[0].string()));

    // The next pairing starts a new list; the kept one stays as it was.
    ASSERT_TRUE(add_trusted_device(store, "phone", at(7)));
    // The new list holds only the fresh entry, stamped 7 from at(7).
    EXPECT_EQ(load_trusted_devices(store).value(), (std::vector<TrustedDevice>{{"phone", 7}}));
  }
}

// A permission failure must surface as an error from every operation, leaving the file untouched
// and nothing renamed.
TEST_F(TrustedDevices, AFileThatCannotBeReadIsNotAnEmptyListAndIsNeverWrittenOver) {
  const std::string text = R"([{"device_id":"a","paired_at":1}])";
  write(text);
  ::chmod(store.file().c_str(), 0);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);  // only the file's mode keeps it out
  {
    testing::AsOtherUser other;
    auto devices = load_trusted_devices(store);
    ASSERT_FALSE(devices);
    // The message joins the path, the failing step ("open") and the system's reason.
    EXPECT_EQ(devices.error(), "Cannot read " + store.file().string() + ": open: Permission denied");
    EXPECT_FALSE(is_trusted_device(store, "a"));
    EXPECT_FALSE(add_trusted_device(store, "b"));
    EXPECT_FALSE(revoke_trusted_device(store, "a"));
  }
  // Checked after the scope closes; the original bytes must still be there.
  EXPECT_EQ(testing::read_file(store.file()), text);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "nothing kept aside";
}

TEST_F(TrustedDevices, ReadsValidFilesWithExtraKeys) {
  // The stamp is 2^64 - 1, the largest unsigned 64-bit value, which loads, whereas 2^64 in the
  // damaged cases does not; key order, an unknown key and surrounding spaces are all accepted.
  write(R"( [{"paired_at":18446744073709551615,"device_id":"a","name":"x"}] )");
  auto devices = load_trusted_devices(store).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (TrustedDevice{"a", 18446744073709551615u}));
}

// Ids compare case-sensitively, so "Phone-1" and "phone-1" are two entries; the file uses
// two-space indentation and has no trailing newline.
TEST_F(TrustedDevices, AddAppendsOnceInPairingOrder) {
  add_trusted_device(store, "Phone-1", at(100));
  add_trusted_device(store, "phone-1", at(200));
  EXPECT_EQ(read(),
            "[\n  {\n    \"device_id\": \"Phone-1\",\n    \"paired_at\": 100\n  },\n"
            "  {\n    \"device_id\": \"phone-1\",\n    \"paired_at\": 200\n  }\n]");
  std::string before = read();
  // Re-adding a listed id keeps its first stamp, 100, instead of writing 300.
  add_trusted_device(store, "Phone-1", at(300));
  EXPECT_EQ(read(), before) << "an already listed device leaves the file unchanged";
  EXPECT_TRUE(is_trusted_device(store, "phone-1").value());
  EXPECT_FALSE(is_trusted_device(store, "PHONE-1").value());
}

TEST_F(TrustedDevices, ClockBeforeTheEpochGivesZero) {
  // at(-50) lies before the epoch and is stored as 0 instead of wrapping around.
  add_trusted_device(store, "phone", at(-50));
  EXPECT_EQ(load_trusted_devices(store).value().at(0).paired_at, 0u);
}

TEST_F(TrustedDevices, DuplicatesAreTrustedAndAllDropped) {
  write(R"([{"device_id":"a","paired_at":1},{"device_id":"b","paired_at":2},{"device_id":"a","paired_at":3}])");
  EXPECT_TRUE(is_trusted_device(store, "a").value());
  // "a" is already listed, so nothing is appended and the count stays at 3.
  add_trusted_device(store, "a", at(9));
  EXPECT_EQ(load_trusted_devices(store).value().size(), 3u);
  // Revoking removes every entry with the id, here entries 1 and 3.
  revoke_trusted_device(store, "a");
  EXPECT_EQ(load_trusted_devices(store).value(), (std::vector<TrustedDevice>{{"b", 2}}));
}

TEST_F(TrustedDevices, RepairingAfterRevokeGoesToTheEnd) {
  add_trusted_device(store, "a", at(1));
  add_trusted_device(store, "b", at(2));
  revoke_trusted_device(store, "a");
  // The re-added device is appended with its new stamp, 5, rather than returning to its old place.
  add_trusted_device(store, "a", at(5));
  EXPECT_EQ(load_trusted_devices(store).value(), (std::vector<TrustedDevice>{{"b", 2}, {"a", 5}}));
  // The compact form has no spaces and keeps the key order device_id, paired_at.
  EXPECT_EQ(to_compact_text(trusted_devices_json(load_trusted_devices(store).value())),
            R"([{"device_id":"b","paired_at":2},{"device_id":"a","paired_at":5}])");
}

TEST_F(TrustedDevices, EmptyListIsWrittenAsBrackets) {
  ASSERT_TRUE(save_trusted_devices(store, {}));
  // An empty list is written as the bare two characters, with no newline between them.
  EXPECT_EQ(read(), "[]");
}

}  // namespace
}  // namespace calvenmoor
