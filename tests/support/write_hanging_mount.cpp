/*
 * Serves a FUSE mount from a background thread: kernel requests are read from the mount's device,
 * answered by an in-memory Server that keeps a root directory and a flat name-keyed map of files,
 * and written back as a header plus an optional body. WriteHangingMount::mount first mounts
 * through HungMount, then makes an eventfd that the server thread polls beside the device. release
 * signals that eventfd, joins the thread and only then releases the mount. A WRITE is answered
 * while its size fits the remaining byte budget. A WRITE that does not fit, and any FSYNC, gets no
 * reply, and calls_waiting_ counts them for the test.
 */
#include "support/write_hanging_mount.hpp"

#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

namespace calvenmoor::testing {
namespace {

// Offered as max_write in the INIT reply; the request buffer below is sized from it.
constexpr std::uint32_t kMaxWrite = 128 * 1024;
// Room for the largest request: a WRITE of kMaxWrite bytes and its headers.
constexpr std::size_t kRequestBufferBytes = kMaxWrite + 64 * 1024;

// One file or the root. id serves as both the FUSE node id and the inode number, and size is only
// a number, since no data is kept.
struct Node {
  std::uint64_t id = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};

// The file system's state and its answers; every call names the request it answers.
class Server {
 public:
  Server(int device, std::uint64_t bytes_answered, std::atomic<std::size_t>& calls_waiting)
      : device_(device), bytes_left_(bytes_answered), calls_waiting_(calls_waiting) {}

  // Answers requests until `stop` is readable or the device fails (the mount is gone).
  void run(int stop) {
    // Allocated once per run and reused for every request.
    std::vector<char> buffer(kRequestBufferBytes);
    for (;;) {
      pollfd watched[2] = {{device_, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before reading, so a stop request ends the loop even while requests are pending.
      if (watched[1].revents != 0) return;
      const ssize_t size = ::read(device_, buffer.data(), buffer.size());
      if (size < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ENOENT) continue;  // ENOENT: interrupted meanwhile
        return;
      }
      // A read shorter than a request header cannot be parsed, so serving ends.
      if (static_cast<std::size_t>(size) < sizeof(fuse_in_header)) return;
      fuse_in_header header;
      std::memcpy(&header, buffer.data(), sizeof header);
      answer(header, buffer.data() + sizeof header);
    }
  }

 private:
  void answer(const fuse_in_header& in, const char* body) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init;
        std::memcpy(&init, body, sizeof init);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // The lower of the kernel's minor version and the one this code was built with; for
        // example 38 offered against 31 built gives 31.
        out.minor = std::min<std::uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_background = 16;
        out.congestion_threshold = 12;
        out.max_write = kMaxWrite;
        out.time_gran = 1;
        return reply(in, out);
      }
      case FUSE_LOOKUP: {
        // Only names in the root can be found; a lookup under any other parent gets ENOENT.
        const Node* node = in.nodeid == FUSE_ROOT_ID ? find(body) : nullptr;
        return node ? reply(in, entry(*node)) : fail(in, ENOENT);
      }
      case FUSE_GETATTR: {
        const Node* node = by_id(in.nodeid);
        return node ? reply(in, attributes(*node)) : fail(in, ENOENT);
      }
      case FUSE_SETATTR: {
        fuse_setattr_in set;
        std::memcpy(&set, body, sizeof set);
        Node* node = by_id(in.nodeid);
        if (!node) return fail(in, ENOENT);
        if (set.valid & FATTR_SIZE) node->size = set.size;
        // Keeps the file-type bits and takes only the permission bits from the request; for
        // example S_IFREG|0644 with mode 0600 becomes S_IFREG|0600.
        if (set.valid & FATTR_MODE) node->mode = (node->mode & S_IFMT) | (set.mode & 07777);
        return reply(in, attributes(*node));
      }
      case FUSE_OPEN:
      case FUSE_OPENDIR:
        return by_id(in.nodeid) ? reply(in, fuse_open_out{}) : fail(in, ENOENT);
      case FUSE_READDIR:  // an empty listing: what was created is found by name only
        return send(in, 0, nullptr, 0);
      case FUSE_CREATE: {
        fuse_create_in create;
        std::memcpy(&create, body, sizeof create);
        // The new name follows fuse_create_in as a NUL-terminated string.
        const std::string name = body + sizeof create;
        if (in.nodeid != FUSE_ROOT_ID) return fail(in, ENOENT);
        if (files_.contains(name)) return fail(in, EEXIST);
        // For example mode 0666 with umask 022 gives 0644. next_id_ only grows, so an id is never
        // reused after an unlink.
        Node& node = files_[name] = Node{next_id_++, S_IFREG | (create.mode & ~create.umask & 07777), 0};
        struct {
          fuse_entry_out entry;
          fuse_open_out open;
        } out{entry(node), {}};
        return reply(in, out);
      }
      case FUSE_WRITE: {
        fuse_write_in write;
        std::memcpy(&write, body, sizeof write);
        Node* node = by_id(in.nodeid);
        if (!node) return fail(in, EBADF);
        // There is no partial answer: with 100000 bytes left, a 65536-byte WRITE is answered and
        // leaves 34464, and the next 65536-byte WRITE is left waiting.
        if (write.size > bytes_left_) {
          ++calls_waiting_;  // never answered: the caller waits until the mount is released
          return;
        }
        bytes_left_ -= write.size;
        // The size grows to the end of the write but never shrinks.
        node->size = std::max(node->size, write.offset + write.size);
        return reply(in, fuse_write_out{write.size, 0});
      }
      case FUSE_FSYNC:
        // FSYNC is left waiting regardless of the byte budget.
        ++calls_waiting_;
        return;
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_RELEASEDIR:
      case FUSE_FSYNCDIR:
        return send(in, 0, nullptr, 0);
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st = {.blocks = 1 << 20, .bfree = 1 << 20, .bavail = 1 << 20, .files = 1 << 16, .ffree = 1 << 16,
                  .bsize = 4096, .namelen = 255, .frsize = 4096};
        return reply(in, out);
      }
      case FUSE_UNLINK:
        if (in.nodeid != FUSE_ROOT_ID) return fail(in, ENOENT);
        // The UNLINK body is the bare name; erase returns how many entries went, 0 or 1.
        return files_.erase(body) == 1 ? send(in, 0, nullptr, 0) : fail(in, ENOENT);
      case FUSE_RENAME: {
        fuse_rename_in rename;
        std::memcpy(&rename, body, sizeof rename);
        const std::string from = body + sizeof rename;
        // The new name follows the old name's terminating NUL.
        const std::string to = body + sizeof rename + from.size() + 1;
        if (in.nodeid != FUSE_ROOT_ID || rename.newdir != FUSE_ROOT_ID) return fail(in, EXDEV);
        auto found = files_.find(from);
        if (found == files_.end()) return fail(in, ENOENT);
        // The node is copied before erase invalidates found. Assigning to files_[to] replaces any
        // file already under the new name, keeping the same id.
        Node node = found->second;
        files_.erase(found);
        files_[to] = node;
        return send(in, 0, nullptr, 0);
      }
      // FORGET and BATCH_FORGET get no reply. INTERRUPT is ignored too, so a WRITE left waiting is
      // never answered.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:  // a WRITE left waiting stays so; the caller waits on
        return;
      default:
        return fail(in, ENOSYS);
    }
  }

  Node* find(const std::string& name) {
    auto found = files_.find(name);
    return found == files_.end() ? nullptr : &found->second;
  }
  // Scans every file because files_ is keyed by name, not id.
  Node* by_id(std::uint64_t id) {
    if (id == FUSE_ROOT_ID) return &root_;
    for (auto& [name, node] : files_) {
      if (node.id == id) return &node;
    }
    return nullptr;
  }

  // Nothing is cached: the kernel asks again each time, and sees what the server holds.
  static fuse_attr attr_of(const Node& node) {
    fuse_attr attr{};
    attr.ino = node.id;
    attr.size = node.size;
    // Counted in 512-byte units rounded up; for example size 1000 gives 2.
    attr.blocks = (node.size + 511) / 512;
    attr.mode = node.mode;
    attr.nlink = S_ISDIR(node.mode) ? 2 : 1;
    attr.blksize = 4096;
    return attr;
  }
  static fuse_entry_out entry(const Node& node) {
    fuse_entry_out out{};
    out.nodeid = node.id;
    out.attr = attr_of(node);
    return out;
  }
  static fuse_attr_out attributes(const Node& node) {
    fuse_attr_out out{};
    out.attr = attr_of(node);
    return out;
  }

  template <class Body>
  void reply(const fuse_in_header& in, const Body& body) {
    send(in, 0, &body, sizeof body);
  }
  void fail(const fuse_in_header& in, int error) { send(in, error, nullptr, 0); }
  // A reply fails only when its request was interrupted or the mount is going: nothing to do.
  void send(const fuse_in_header& in, int error, const void* body, std::size_t size) {
    // len covers the header plus the body, the error is sent negated, and unique ties the reply to
    // its request.
    fuse_out_header out{static_cast<std::uint32_t>(sizeof(fuse_out_header) + size), -error, in.unique};
    // Only the header part is written when there is no body.
    iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
    (void)::writev(device_, parts, size == 0 ? 1 : 2);
  }

  int device_;
  // The WRITE bytes still to be answered; it only decreases.
  std::uint64_t bytes_left_;
  // Owned by WriteHangingMount, whose release joins this thread before that object goes.
  std::atomic<std::size_t>& calls_waiting_;
  Node root_{FUSE_ROOT_ID, S_IFDIR | 0755, 0};
  std::map<std::string, Node> files_;
  // Ids start just above the root's.
  std::uint64_t next_id_ = FUSE_ROOT_ID + 1;
};

}  // namespace

std::expected<std::unique_ptr<WriteHangingMount>, std::string> WriteHangingMount::mount(
    const std::filesystem::path& dir, const std::string& outer_namespace, std::uint64_t bytes_answered) {
  auto mounted = HungMount::mount(dir, outer_namespace);
  if (!mounted) return std::unexpected(mounted.error());
  const int stop = ::eventfd(0, EFD_CLOEXEC);
  if (stop < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return std::unique_ptr<WriteHangingMount>(new WriteHangingMount(std::move(*mounted), stop, bytes_answered));
}

WriteHangingMount::WriteHangingMount(std::unique_ptr<HungMount> mount, int stop, std::uint64_t bytes_answered)
    : mount_(std::move(mount)), stop_(stop) {
  // mount_, stop_ and calls_waiting_ are all set before the thread starts. The Server lives on the
  // thread until run returns.
  server_ = std::thread([this, bytes_answered] { Server(mount_->device(), bytes_answered, calls_waiting_).run(stop_); });
}

void WriteHangingMount::release() {
  // Not joinable after a first release, so the destructor's second call skips signalling.
  if (server_.joinable()) {
    const std::uint64_t one = 1;
    (void)::write(stop_, &one, sizeof one);
    server_.join();
  }
  if (stop_ >= 0) ::close(stop_);
  // Marked closed so a repeated release does not close the descriptor again.
  stop_ = -1;
  // Called after the server thread has ended, so no request is read or answered while the mount
  // goes.
  mount_->release();
}

}  // namespace calvenmoor::testing
