/*
 * Prepares and writes an upload's output. create_missing_folders builds the destination's missing
 * folders from descriptors; open_folder holds the destination folder; create makes an exclusive
 * temporary file in it; write appends chunks; commit syncs it and renames it over the target. The
 * folder descriptor, the temporary name and its device and inode tie these calls together, so
 * create must precede write and commit. Discard or the destructor removes the temporary file
 * unless it was committed.
 */
#include "files/upload_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "files/checked_open.hpp"
#include "platform/random.hpp"
#include "platform/system_error.hpp"

namespace calvenmoor {
namespace {

// Tries at most this many random names; a clash is already as good as impossible.
constexpr int kNameAttempts = 8;

// Reads errno, so it must be called right after the failing call, before anything else can change
// errno.
std::unexpected<std::string> last_error() { return std::unexpected(system_error_text(errno)); }

// Short, so that a target name of the longest length the file system allows still works.
std::expected<std::string, std::string> random_temporary_name() {
  auto random = random_text("0123456789abcdef", 16);
  if (!random) return std::unexpected(random.error());
  return fmt::format(".calvenmoor-{}.part", *random);
}

}  // namespace

std::expected<void, std::string> create_missing_folders(const std::filesystem::path& destination,
                                                        const std::vector<std::filesystem::path>& roots,
                                                        bool share_entire_pc) {
  // The deepest existing folder, and the names below it still to be made (last first).
  std::filesystem::path existing = destination.lexically_normal();
  if (!existing.is_absolute()) return std::unexpected(system_error_text(EINVAL));
  // A trailing slash leaves an empty last name: "/a/b/" becomes "/a/b".
  if (existing.filename().empty()) existing = existing.parent_path();
  std::vector<std::filesystem::path> missing;
  auto folder = locate_checked(AccessScope{roots, share_entire_pc}, existing);
  // Climbs only while the folder is merely absent. For /a/b/c with only /a existing, `missing`
  // becomes [c, b] and `existing` becomes /a. The root has no relative path, so the climb ends
  // there.
  while (!folder && folder.error().kind == CheckedOpenError::Kind::unreachable && folder.error().error == ENOENT &&
         existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
    folder = locate_checked(AccessScope{roots, share_entire_pc}, existing);
  }
  if (!folder) {
    const int error = folder.error().error;
    // A refusal by the access rule is reported as EACCES; other failures keep their own error
    // number.
    return std::unexpected(system_error_text(folder.error().kind == CheckedOpenError::Kind::refused ? EACCES : error));
  }
  FileHandle parent = std::move(*folder);
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    // EEXIST is accepted, since another upload may have made the same folder; the check below
    // decides whether it can be used.
    if (::mkdirat(parent.get(), name->c_str(), 0777) != 0 && errno != EEXIST) return last_error();
    // What stands under the name now (made here or by another upload just before) must be a
    // folder, not a link.
    FileHandle next(::openat(parent.get(), name->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.is_open()) return last_error();
    struct stat info {};
    if (::fstat(next.get(), &info) != 0) return last_error();
    // O_PATH with O_NOFOLLOW opens a link itself, so fstat sees the link, and it is refused with
    // ELOOP.
    if (!S_ISDIR(info.st_mode)) return std::unexpected(system_error_text(S_ISLNK(info.st_mode) ? ELOOP : ENOTDIR));
    parent = std::move(next);
  }
  return {};
}

UploadFile& UploadFile::operator=(UploadFile&& other) noexcept {
  if (this != &other) {
    discard();
    folder_ = std::move(other.folder_);
    file_ = std::move(other.file_);
    device_ = other.device_;
    inode_ = other.inode_;
    name_ = std::move(other.name_);
    temporary_name_ = std::move(other.temporary_name_);
    committed_ = other.committed_;
    listed_ = std::move(other.listed_);
  }
  return *this;
}

UploadFile::~UploadFile() { discard(); }

bool UploadFile::temporary_is_ours() const {
  struct stat info {};
  // Compares the device and inode recorded at create, without following a link, so another file
  // put under the same name is not taken for this one.
  return ::fstatat(folder_.get(), temporary_name_.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         info.st_dev == device_ && info.st_ino == inode_;
}

std::string UploadFile::why_temporary_is_gone() const {
  struct stat folder {};
  // A deleted folder that is still open has a link count of 0; this is checked first, because the
  // temporary name is then gone too.
  if (::fstat(folder_.get(), &folder) == 0 && folder.st_nlink == 0) return "the destination folder was deleted";
  struct stat temporary {};
  if (::fstatat(folder_.get(), temporary_name_.c_str(), &temporary, AT_SYMLINK_NOFOLLOW) != 0) {
    return "the temporary file was deleted";
  }
  return "the temporary file was replaced";
}

void UploadFile::discard() {
  // Unlinks only if a file was created, not committed, and the name still holds that file; after
  // that, the listing and both descriptors go.
  if (file_.is_open() && !committed_ && temporary_is_ours()) ::unlinkat(folder_.get(), temporary_name_.c_str(), 0);
  listed_ = {};
  file_.reset();
  folder_.reset();
}

std::expected<UploadFile, std::string> UploadFile::open_folder(const std::filesystem::path& folder) {
  UploadFile file;
  file.folder_.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!file.folder_.is_open()) return last_error();
  return file;
}

std::expected<std::filesystem::path, std::string> UploadFile::folder_location() const {
  std::error_code error;
  auto location = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(folder_.get()), error);
  if (error) return std::unexpected(error.message());
  return location;
}

std::expected<void, std::string> UploadFile::create(std::string_view name) {
  name_ = std::string(name);
  // Checked now rather than at the rename, after the whole file has arrived.
  const long longest = ::fpathconf(folder_.get(), _PC_NAME_MAX);
  // fpathconf gives -1 when there is no limit or it cannot tell; only a positive limit is
  // enforced.
  if (longest > 0 && name_.size() > static_cast<std::size_t>(longest)) {
    return std::unexpected(system_error_text(ENAMETOOLONG));
  }
  struct stat target {};
  if (::fstatat(folder_.get(), name_.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(target.st_mode)) return std::unexpected(system_error_text(ELOOP));
    if (S_ISDIR(target.st_mode)) return std::unexpected(system_error_text(EISDIR));
  }
  for (int attempt = 0; attempt < kNameAttempts && !file_.is_open(); ++attempt) {
    auto temporary = random_temporary_name();
    if (!temporary) return std::unexpected(temporary.error());
    // Listed before it exists, so that no kill leaves it unlisted.
    ListedUploadTemporary listed(folder_.get(), *temporary);
    file_.reset(::openat(folder_.get(), temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    // EEXIST means the random name was taken, so another name is tried, up to kNameAttempts; any
    // other error ends create.
    if (!file_.is_open() && errno != EEXIST) return last_error();
    if (file_.is_open()) listed_ = std::move(listed);
    // Set on every attempt; the loop ends once the file is open, so the name kept is the one that
    // was created.
    temporary_name_ = std::move(*temporary);
  }
  if (!file_.is_open()) return std::unexpected(system_error_text(EEXIST));
  struct stat info {};
  if (::fstat(file_.get(), &info) != 0) return last_error();
  device_ = info.st_dev;
  inode_ = info.st_ino;
  return {};
}

std::expected<void, std::string> UploadFile::write(std::string_view bytes) {
  // write may take only part of the bytes; the rest is written from where it stopped, and EINTR
  // retries.
  while (!bytes.empty()) {
    const ssize_t written = ::write(file_.get(), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::expected<void, std::string> UploadFile::commit() {
  // Synced before the rename, so the file's bytes are on disk before it takes the target name.
  if (::fsync(file_.get()) != 0) return last_error();
  if (!temporary_is_ours()) return std::unexpected(why_temporary_is_gone());
  if (::renameat(folder_.get(), temporary_name_.c_str(), folder_.get(), name_.c_str()) != 0) return last_error();
  // The temporary name no longer exists after the rename, so discard must not unlink anything.
  committed_ = true;
  listed_ = {};
  // Makes the rename itself durable; the data is already on disk.
  ::fsync(folder_.get());
  return {};
}

}  // namespace calvenmoor
