#include "files/upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

namespace calvenmoor {
namespace {

std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

std::unexpected<std::string> last_error() { return std::unexpected(system_text(errno)); }

// Creating a ".part" file and renaming one away happen under this lock, so that a check of
// which file a name refers to and the use of that name are one step for every upload.
std::mutex& part_names_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

UploadFile::UploadFile(UploadFile&& other) noexcept
    : folder_fd_(std::exchange(other.folder_fd_, -1)),
      file_fd_(std::exchange(other.file_fd_, -1)),
      device_(other.device_),
      inode_(other.inode_),
      name_(std::move(other.name_)),
      part_name_(std::move(other.part_name_)),
      committed_(other.committed_) {}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    close_all();
    folder_fd_ = std::exchange(other.folder_fd_, -1);
    file_fd_ = std::exchange(other.file_fd_, -1);
    device_ = other.device_;
    inode_ = other.inode_;
    name_ = std::move(other.name_);
    part_name_ = std::move(other.part_name_);
    committed_ = other.committed_;
  }
  return *this;
}

UploadFile::~UploadFile() { close_all(); }

void UploadFile::close_all() {
  if (file_fd_ >= 0 && !committed_) {
    std::lock_guard names(part_names_mutex());
    struct stat info {};
    if (::fstatat(folder_fd_, part_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && info.st_dev == device_ &&
        info.st_ino == inode_) {
      ::unlinkat(folder_fd_, part_name_.c_str(), 0);
    }
  }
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
  part_name_ = name_ + std::string(kPartSuffix);
  std::lock_guard names(part_names_mutex());
  struct stat target {};
  if (::fstatat(folder_fd_, name_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return std::unexpected(system_text(ELOOP));
    if (S_ISDIR(target.st_mode)) return std::unexpected(system_text(EISDIR));
  }
  if (::unlinkat(folder_fd_, part_name_.c_str(), 0) != 0 && errno != ENOENT) return last_error();
  file_fd_ = ::openat(folder_fd_, part_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file_fd_ < 0) return last_error();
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
  {
    std::lock_guard names(part_names_mutex());
    struct stat info {};
    if (::fstatat(folder_fd_, part_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (info.st_dev != device_ || info.st_ino != inode_) {
      return std::unexpected("the partial file was replaced by another upload");
    }
    if (::renameat(folder_fd_, part_name_.c_str(), folder_fd_, name_.c_str()) != 0) return last_error();
    committed_ = true;
  }
  // Makes the rename itself durable; the data is already on disk.
  ::fsync(folder_fd_);
  return {};
}

}  // namespace calvenmoor
