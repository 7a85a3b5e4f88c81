// Upload temporaries are listed in the data folder from creation to commit or discard; at
// start the ones an earlier run listed are removed, and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/upload_file.hpp"
#include "files/upload_temporaries.hpp"
#include "platform/atomic_file.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace calvenmoor::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> listed(const fs::path& list_file) {
  std::vector<std::string> entries;
  auto contents = read_whole_file(list_file);
  if (!contents) return entries;
  std::string_view rest = *contents;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    entries.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return entries;
}

std::vector<fs::path> temporaries_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_upload_temporary_name(entry.path().filename().native())) found.push_back(entry.path());
  }
  return found;
}

TEST(UploadTemporaries, TheirNames) {
  struct Case {
    std::string name;
    bool temporary;
  };
  for (const Case& c : std::vector<Case>{{".calvenmoor-0123456789abcdef.part", true},
                                         {".calvenmoor-0123456789ABCDEF.part", false},
                                         {".calvenmoor-0123456789abcde.part", false},
                                         {".calvenmoor-0123456789abcdef0.part", false},
                                         {".calvenmoor-0123456789abcdeg.part", false},
                                         {"calvenmoor-0123456789abcdef.part", false},
                                         {".calvenmoor-0123456789abcdef.part2", false},
                                         {"report.part", false}}) {
    EXPECT_EQ(is_upload_temporary_name(c.name), c.temporary) << c.name;
  }
}

TEST(UploadTemporaries, StartRemovesWhatAnEarlierRunListedAndNothingElse) {
  TempDir dir;
  const fs::path list = dir / "unfinished-uploads";
  const fs::path user_file = dir.write_file("shared/notes.txt", "keep");
  const fs::path link = dir / "shared/.calvenmoor-fedcba9876543210.part";
  fs::create_symlink(user_file, link);
  fs::create_directory(dir / "shared/.calvenmoor-aaaaaaaaaaaaaaaa.part");
  const fs::path unlisted = dir.write_file("shared/.calvenmoor-1111111111111111.part", "x");
  const fs::path leftover = dir.write_file("shared/.calvenmoor-0123456789abcdef.part", "half");
  // The removable one last: once it is gone, the others have been looked at. A line feed in a
  // path is an ordinary character; a cut-off last entry (no NUL) is not used.
  const std::string entries = user_file.string() + '\0' + link.string() + '\0' +
                              (dir / "shared/.calvenmoor-aaaaaaaaaaaaaaaa.part").string() + '\0' +
                              (dir / "gone\nfolder/.calvenmoor-2222222222222222.part").string() + '\0' +
                              leftover.string() + '\0' + unlisted.string();
  ASSERT_TRUE(write_file_atomically(list, entries, 0600));

  keep_upload_temporaries_list(list);
  EXPECT_TRUE(eventually([&] { return !fs::exists(leftover); }));
  EXPECT_TRUE(fs::exists(user_file));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(dir / "shared/.calvenmoor-aaaaaaaaaaaaaaaa.part"));
  EXPECT_TRUE(fs::exists(unlisted));
  EXPECT_EQ(listed(list), std::vector<std::string>{});
}

// A shared folder and the list kept in a data folder, as at start-up.
class ListedUploads : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "shared");
    keep_upload_temporaries_list(list_);
  }
  // An upload of `name` that has created its temporary file.
  UploadFile started(const std::string& name) {
    auto file = UploadFile::open_folder(dir_ / "shared");
    if (!file || !file->create(name)) throw std::runtime_error("cannot start the upload of " + name);
    return std::move(*file);
  }
  std::vector<fs::path> temporaries() const { return temporaries_in(dir_ / "shared"); }

  TempDir dir_;
  const fs::path list_ = dir_ / "unfinished-uploads";
};

TEST_F(ListedUploads, AnUploadIsListedFromCreationUntilItEnds) {
  UploadFile committed = started("done.txt");
  UploadFile discarded = started("dropped.txt");
  auto found = temporaries();
  ASSERT_EQ(found.size(), 2u);
  auto entries = listed(list_);
  std::ranges::sort(entries);
  std::vector<std::string> expected = {found[0].string(), found[1].string()};
  std::ranges::sort(expected);
  EXPECT_EQ(entries, expected);

  ASSERT_TRUE(committed.write("abc"));
  ASSERT_TRUE(committed.commit());
  discarded.discard();
  EXPECT_EQ(listed(list_), std::vector<std::string>{});
  EXPECT_TRUE(temporaries().empty());
}

TEST_F(ListedUploads, AnEndingProgramRemovesUnfinishedOnesAndKeepsThemListed) {
  UploadFile unfinished = started("video.bin");
  ASSERT_TRUE(unfinished.write("half"));
  const auto found = temporaries();
  ASSERT_EQ(found.size(), 1u);

  remove_unfinished_upload_temporaries();
  EXPECT_TRUE(temporaries().empty());
  // A removal that did not finish in time is done at the next start.
  EXPECT_EQ(listed(list_), std::vector<std::string>{found[0].string()});
  // The upload itself can no longer complete, and its end removes nothing else.
  EXPECT_FALSE(unfinished.commit());
  EXPECT_FALSE(fs::exists(dir_ / "shared/video.bin"));
}

}  // namespace
}  // namespace calvenmoor::testing
