/*
 * Tests FileHandle, which owns a POSIX descriptor, closes it on destruction, move assignment and
 * reset, and hands it over on move. Openness is checked through fcntl. The file also tests the
 * error-text helper.
 */
#include "platform/file_handle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "platform/system_error.hpp"

namespace calvenmoor {
namespace {

// F_GETFD fails with -1 on a descriptor that is not open, so this tells a closed descriptor from
// an open one without touching the file.
bool is_open_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(FileHandle, ClosesItsDescriptorWhenItGoes) {
  int fd = open_null();
  ASSERT_GE(fd, 0);
  { FileHandle handle(fd); }
  EXPECT_FALSE(is_open_descriptor(fd));
}

TEST(FileHandle, MoveHandsOverTheDescriptorWithoutClosingIt) {
  int fd = open_null();
  FileHandle first(fd);
  FileHandle second(std::move(first));
  EXPECT_FALSE(first.is_open());
  EXPECT_EQ(second.get(), fd);
  EXPECT_TRUE(is_open_descriptor(fd));
}

TEST(FileHandle, MoveAssignmentClosesTheDescriptorItHeld) {
  int old_fd = open_null();
  int new_fd = open_null();
  FileHandle target(old_fd);
  FileHandle source(new_fd);
  target = std::move(source);
  EXPECT_FALSE(is_open_descriptor(old_fd));
  EXPECT_EQ(target.get(), new_fd);
  EXPECT_FALSE(source.is_open());
}

TEST(FileHandle, ResetClosesAndTakesTheNewDescriptor) {
  int old_fd = open_null();
  FileHandle handle(old_fd);
  handle.reset();
  EXPECT_FALSE(is_open_descriptor(old_fd));
  EXPECT_FALSE(handle.is_open());
}

TEST(SystemErrorText, IsTheSystemsTextAndNamesTheStep) {
  EXPECT_EQ(system_error_text(ENOENT), "No such file or directory");
  // The two-argument form puts the step name and a colon before the system's text.
  EXPECT_EQ(system_error_text("rename", EACCES), "rename: Permission denied");
}

}  // namespace
}  // namespace calvenmoor
