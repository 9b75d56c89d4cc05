// The Linux implementation of Env, MappedBuffer and WakeEvent.
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "segdl/env.h"

namespace segdl {
namespace {

// Owns the descriptor that openFile passes in and closes it on destruction. Reads and writes carry
// their own offset, so no file position is shared between callers.
class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override { ::close(fd_); }

  // Repeats pwrite until everything is out or a call fails, so a caller must compare the result
  // with the length. If 6 of 10 bytes are written and the disk is then full, the result is 6.
  int64_t writeAt(int64_t offset, const char* data, int64_t length) override {
    int64_t written = 0;
    while (written < length) {
      const ssize_t n = ::pwrite(fd_, data + written, static_cast<size_t>(length - written),
                                 static_cast<off_t>(offset + written));
      if (n < 0 && errno == EINTR) continue;
      // Zero ends the loop as well, since a pwrite that accepts nothing would otherwise be
      // repeated forever.
      if (n <= 0) break;
      written += n;
    }
    return written;
  }

  // Makes one successful pread at most, so a count below the length does not prove the end of the
  // file; only 0 does. DigestFile and ReadWholeFile therefore keep reading until they get 0.
  int64_t readAt(int64_t offset, char* data, int64_t length) override {
    for (;;) {
      const ssize_t n = ::pread(fd_, data, static_cast<size_t>(length), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n;
    }
  }

  int64_t size() override {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  }

  bool resize(int64_t size) override { return ::ftruncate(fd_, static_cast<off_t>(size)) == 0; }

  bool reserve(int64_t size) override {
    if (size <= 0) return true;
    // fallocate rather than posix_fallocate: where the file system cannot reserve, the C
    // library would write a byte into every block instead, slowly, for nothing.
    if (::fallocate(fd_, 0, 0, static_cast<off_t>(size)) == 0) return true;
    // A file system that cannot reserve counts as success, so true does not promise that the space
    // is set aside.
    return errno == EOPNOTSUPP || errno == ENOSYS;
  }

  void startWriteBack(int64_t offset, int64_t length) override {
    ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length),
                      SYNC_FILE_RANGE_WRITE);
  }

  bool syncData() override {
    for (;;) {
      if (::fdatasync(fd_) == 0) return true;
      if (errno != EINTR) return false;
    }
  }

 private:
  const int fd_;
};

class PosixTargetLock : public TargetLock {
 public:
  PosixTargetLock(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  // Removed while still held: a downloader waiting for the lock then finds that the file it
  // opened is no longer the one at the path, and starts over with a new one.
  ~PosixTargetLock() override {
    ::unlink(path_.c_str());
    ::close(fd_);
  }

 private:
  const std::string path_;
  const int fd_;
};

// Inode numbers are unique only within one device, so both fields must agree.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

class PosixEnv : public Env {
 public:
  std::unique_ptr<File> openFile(const std::string& path, OpenMode mode) override {
    int flags = O_CLOEXEC | (mode == OpenMode::kReadNamed ? 0 : O_NOFOLLOW);
    switch (mode) {
      case OpenMode::kRead:
      case OpenMode::kReadNamed:
        // Non-blocking, so that a named pipe planted at the path cannot hold the open.
        flags |= O_RDONLY | O_NONBLOCK;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR | O_NONBLOCK;
        break;
      case OpenMode::kCreateNew:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
    }
    const int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      ::close(fd);
      // Set after the close, which may itself change errno; LastError hands this value to the
      // caller.
      errno = error;
      return nullptr;
    }
    // The flag was needed for the open alone. It is absent for kCreateNew, where O_EXCL guarantees
    // a newly made file.
    if ((flags & O_NONBLOCK) != 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<PosixFile>(fd);
  }

  bool removeFile(const std::string& path) override {
    // A file that is already gone counts as removed, so WriteFileDurably can call this on a path
    // where nothing stands.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
  }

  bool renameFile(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }

  // Flushes the folder's own entries, which syncing a file does not cover: a new name or a rename
  // may otherwise be lost in a crash.
  bool syncFolder(const std::string& folder) override {
    const int fd =
        ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return ok;
  }

  bool pathExists(const std::string& path) override {
    struct stat st {};
    // lstat looks at a link itself, so a link with a missing target still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
  }

  bool canReadWrite(const std::string& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK | W_OK) == 0;
  }

  int64_t diskUsage(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    // st_blocks counts units of 512 bytes whatever the file system's block size. A sparse file of
    // 1 GiB with 8 such units allocated yields 4096.
    return static_cast<int64_t>(st.st_blocks) * 512;
  }

  bool createDirectories(const std::string& path) override {
    std::error_code made;
    std::filesystem::create_directories(path, made);
    std::error_code ec;
    // The final state decides, so a folder that already existed or was made meanwhile by another
    // process is a success.
    if (std::filesystem::is_directory(path, ec)) return true;
    errno = made ? made.value() : ENOTDIR;
    return false;
  }

  int64_t freeSpace(const std::string& folder) override {
    struct statvfs st {};
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &st) != 0) return -1;
    // f_bavail leaves out blocks reserved for the superuser, and f_frsize is the unit it is
    // counted in: 1000 blocks of 4096 bytes give 4096000.
    return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  }

  std::string currentFolder() override {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
  }

  // Takes the lock without waiting. Suppose we open inode 5 while its holder unlinks it and lets
  // go: our flock succeeds, but the path now names inode 6 or nothing, so a newcomer could lock
  // that one too. Comparing the two inodes after locking detects this.
  LockResult lockTarget(const std::string& path, std::unique_ptr<TargetLock>* lock) override {
    // A holder removes the file when it lets go; a file that vanished or was replaced between
    // our open and our lock belongs to nobody, so we start over with the one now at the path.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      if (fd < 0) {
        // Anything but a regular file at the lock's path is removed and replaced.
        if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
        return LockResult::kFailed;
      }
      // flock belongs to the open file, not the process, so a second download of the same target
      // within this process is also kBusy.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return error == EWOULDBLOCK ? LockResult::kBusy : LockResult::kFailed;
      }
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(held, named)) {
        *lock = std::make_unique<PosixTargetLock>(path, fd);
        return LockResult::kLocked;
      }
      ::close(fd);
    }
    // After 100 lost races the attempt is given up, with an errno set here because the last calls
    // may have left an unrelated one.
    errno = EAGAIN;
    return LockResult::kFailed;
  }
};

}  // namespace

// Meaningful only directly after a failed call, before anything else can change errno.
int LastError() { return errno; }

// Never deleted, so the Env stays usable while other static objects are being destroyed.
Env* Env::Default() {
  static Env* const env = new PosixEnv;
  return env;
}

// The old mapping goes first, so its contents are lost and the buffer is empty if mmap fails, as
// it does for size 0. New memory reads as zeros.
bool MappedBuffer::allocate(size_t size) {
  reset();
  void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) return false;
  data_ = static_cast<char*>(data);
  size_ = size;
  return true;
}

void MappedBuffer::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// If eventfd fails, fd_ is negative and wake and drain do nothing.
WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void WakeEvent::wake() const {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // Adds 1 to the kernel's counter. The result can be ignored: a write refused because the counter
  // is full means a wake is already pending.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof(one));
}

void WakeEvent::drain() const {
  if (fd_ < 0) return;
  uint64_t value = 0;
  // One read takes the whole counter and resets it, so three wakes need one drain. With none
  // pending, the non-blocking read returns at once.
  [[maybe_unused]] const ssize_t n = ::read(fd_, &value, sizeof(value));
}

}  // namespace segdl
