#include "files/upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/random.hpp"

namespace calvenmoor {
namespace {

// Tries at most this many random names; a clash is already as good as impossible.
constexpr int kNameAttempts = 8;

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

// Short, so that a target name of the longest length the file system allows still works.
std::expected<std::string, std::string> random_temporary_name() {
  auto random = random_u64();
  if (!random) return std::unexpected(random.error());
  return fmt::format(".calvenmoor-{:016x}.part", *random);
}

}  // namespace

UploadFile::UploadFile(UploadFile&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      name_(std::move(other.name_)),
      temporary_name_(std::move(other.temporary_name_)),
      committed_(other.committed_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    name_ = std::move(other.name_);
    temporary_name_ = std::move(other.temporary_name_);
    committed_ = other.committed_;
  }
  return *this;
}

UploadFile::~UploadFile() { discard(); }

bool UploadFile::temporary_is_ours() const {
  struct stat info {};
  return ::fstatat(folder_fd_, temporary_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == device_ && info.st_ino == inode_;
}

void UploadFile::discard() {
  if (file_fd_ >= 0 && !committed_ && temporary_is_ours()) ::unlinkat(folder_fd_, temporary_name_.c_str(), 0);
  if (file_fd_ >= 0) ::close(std::exchange(file_fd_, -1));
  if (folder_fd_ >= 0) ::close(std::exchange(folder_fd_, -1));
}

std::expected<UploadFile, std::string> UploadFile::open_folder(const std::filesystem::path& folder) {
  UploadFile file;
  file.folder_fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (file.folder_fd_ < 0) return last_error();
  return file;
}

std::expected<std::filesystem::path, std::string> UploadFile::folder_location() const {
  std::error_code error;
  auto location = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_fd_), error);
  if (error) return std::unexpected(error.message());
  return location;
}

std::expected<void, std::string> UploadFile::create(std::string_view name) {
  name_ = std::string(name);
  struct stat target {};
  if (::fstatat(folder_fd_, name_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return std::unexpected(system_text(ELOOP));
    if (S_ISDIR(target.st_mode)) return std::unexpected(system_text(EISDIR));
  }
  for (int attempt = 0; attempt < kNameAttempts && file_fd_ < 0; ++attempt) {
    auto temporary = random_temporary_name();
    if (!temporary) return std::unexpected(temporary.error());
    file_fd_ = ::openat(folder_fd_, temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (file_fd_ < 0 && errno != EEXIST) return last_error();
    temporary_name_ = std::move(*temporary);
  }
  if (file_fd_ < 0) return std::unexpected(system_text(EEXIST));
  struct stat info {};
  if (::fstat(file_fd_, &info) != 0) return last_error();
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return {};
}

std::expected<void, std::string> UploadFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> UploadFile::commit() {
  if (::fsync(file_fd_) != 0) return last_error();
  if (!temporary_is_ours()) return std::unexpected("the temporary file was replaced");
  if (::renameat(folder_fd_, temporary_name_.c_str(), folder_fd_, name_.c_str()) != 0) return last_error();
  committed_ = true;
  // Makes the rename itself durable; the data is already on disk.
  ::fsync(folder_fd_);
  return {};
}

}  // namespace calvenmoor
