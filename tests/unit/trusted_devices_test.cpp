#include <gtest/gtest.h>

#include <fstream>

#include "identity/trusted_devices.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "platform/atomic_file.hpp"

namespace calvenmoor {
namespace {

using testing::TempDir;
using std::chrono::seconds;
using std::chrono::system_clock;

class TrustedDevices : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(store.file(), std::ios::binary) << text; }
  std::string read() { return read_whole_file(store.file()).value(); }
  system_clock::time_point at(long long s) { return system_clock::time_point(seconds(s)); }

  TempDir dir;
  TrustedDeviceStore store{dir / "trusted_devices.json"};
};

TEST_F(TrustedDevices, MissingOrMalformedFilesReadAsEmpty) {
  EXPECT_TRUE(load_trusted_devices(store).empty());
  EXPECT_FALSE(is_trusted_device(store, "phone"));
  const std::string cases[] = {
      R"({"device_id":"phone","paired_at":1})",
      R"([{"device_id":"phone"}])",
      R"([{"device_id":"phone","paired_at":-1}])",
      R"([{"device_id":"phone","paired_at":1.5}])",
      R"([{"device_id":"phone","paired_at":18446744073709551616}])",
      R"([{"device_id":7,"paired_at":1}])",
      R"([{"device_id":"phone","device_id":"x","paired_at":1}])",
      R"([{"device_id":"phone","paired_at":1}] x)",
      "\xEF\xBB\xBF[]",
      "[\"\xFF\"]",
  };
  for (const auto& text : cases) {
    write(text);
    EXPECT_TRUE(load_trusted_devices(store).empty()) << text;
  }
}

TEST_F(TrustedDevices, ReadsValidFilesWithExtraKeys) {
  write(R"( [{"paired_at":18446744073709551615,"device_id":"a","name":"x"}] )");
  auto devices = load_trusted_devices(store);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0], (TrustedDevice{"a", 18446744073709551615u}));
}

TEST_F(TrustedDevices, AddAppendsOnceInPairingOrder) {
  add_trusted_device(store, "Phone-1", at(100));
  add_trusted_device(store, "phone-1", at(200));
  EXPECT_EQ(read(),
            "[\n  {\n    \"device_id\": \"Phone-1\",\n    \"paired_at\": 100\n  },\n"
            "  {\n    \"device_id\": \"phone-1\",\n    \"paired_at\": 200\n  }\n]");
  std::string before = read();
  add_trusted_device(store, "Phone-1", at(300));
  EXPECT_EQ(read(), before) << "an already listed device leaves the file unchanged";
  EXPECT_TRUE(is_trusted_device(store, "phone-1"));
  EXPECT_FALSE(is_trusted_device(store, "PHONE-1"));
}

TEST_F(TrustedDevices, ClockBeforeTheEpochGivesZero) {
  add_trusted_device(store, "phone", at(-50));
  EXPECT_EQ(load_trusted_devices(store).at(0).paired_at, 0u);
}

TEST_F(TrustedDevices, DuplicatesAreTrustedAndAllDropped) {
  write(R"([{"device_id":"a","paired_at":1},{"device_id":"b","paired_at":2},{"device_id":"a","paired_at":3}])");
  EXPECT_TRUE(is_trusted_device(store, "a"));
  add_trusted_device(store, "a", at(9));
  EXPECT_EQ(load_trusted_devices(store).size(), 3u);
  revoke_trusted_device(store, "a");
  EXPECT_EQ(load_trusted_devices(store), (std::vector<TrustedDevice>{{"b", 2}}));
}

TEST_F(TrustedDevices, RepairingAfterRevokeGoesToTheEnd) {
  add_trusted_device(store, "a", at(1));
  add_trusted_device(store, "b", at(2));
  revoke_trusted_device(store, "a");
  add_trusted_device(store, "a", at(5));
  EXPECT_EQ(load_trusted_devices(store), (std::vector<TrustedDevice>{{"b", 2}, {"a", 5}}));
  EXPECT_EQ(to_compact_text(trusted_devices_json(load_trusted_devices(store))),
            R"([{"device_id":"b","paired_at":2},{"device_id":"a","paired_at":5}])");
}

TEST_F(TrustedDevices, EmptyListIsWrittenAsBrackets) {
  save_trusted_devices(store, {});
  EXPECT_EQ(read(), "[]");
}

}  // namespace
}  // namespace calvenmoor
