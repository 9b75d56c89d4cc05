/*
 * Wraps one descriptor with single ownership: -1 means not open, moves hand the descriptor over,
 * and the destructor closes whatever is still held. Both factories return an empty handle on
 * failure, and later calls on such a handle fail without a system call.
 */
#include "platform/file_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/native_files.h"

namespace platform {

FileHandle::~FileHandle() { Close(); }

FileHandle::FileHandle(FileHandle&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    size_ = other.size_;
  }
  return *this;
}

FileHandle FileHandle::OpenRegularForRead(const std::filesystem::path& native) {
  // O_NONBLOCK lets the open of a pipe without a writer return, so that the type check can refuse
  // it. That check uses fstat on the descriptor, not the path, so it judges the very file that was
  // opened.
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  // Reads of a regular file never block; the flag only mattered for the open.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return FileHandle(fd, static_cast<uint64_t>(st.st_size));
}

FileHandle FileHandle::CreateNew(const std::filesystem::path& native) {
  const int fd = OpenForWrite(native, O_WRONLY | O_CREAT | O_EXCL);
  if (fd < 0) return {};
  return FileHandle(fd, 0);
}

int64_t FileHandle::Read(char* buffer, size_t length) {
  if (fd_ < 0) return -1;
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, length);
    // May be fewer bytes than asked for; callers loop until 0.
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

bool FileHandle::Seek(uint64_t offset) {
  return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

bool FileHandle::Write(std::string_view bytes) { return fd_ >= 0 && WriteAll(fd_, bytes); }

bool FileHandle::Close() {
  if (fd_ < 0) return true;
  return ::close(std::exchange(fd_, -1)) == 0;
}

}  // namespace platform
