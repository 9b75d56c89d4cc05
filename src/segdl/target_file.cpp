#include "segdl/target_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "segdl/file_util.h"

namespace segdl {

TargetFile::TargetFile(std::string path) : path_(std::move(path)) {}

TargetFile::~TargetFile() { close(); }

bool TargetFile::open() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ >= 0 || path_.empty()) return false;
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  return fd_ >= 0;
}

void TargetFile::close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

int64_t TargetFile::write(int64_t position, const char* data, int64_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ < 0 || data == nullptr || length <= 0 || position < 0) return 0;
  int64_t written = 0;
  while (written < length) {
    const ssize_t n = ::pwrite(fd_, data + written, static_cast<size_t>(length - written),
                               static_cast<off_t>(position + written));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    written += n;
  }
  return written;
}

bool TargetFile::renameTo(const std::string& new_path) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  close();
  if (::rename(path_.c_str(), new_path.c_str()) != 0) return false;
  // Make the new name itself durable, as a write-through move would.
  const std::string folder = GetParentDirectory(new_path);
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

int64_t TargetFile::size() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  struct stat st {};
  if (fd_ >= 0) return ::fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
  return ::stat(path_.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

}  // namespace segdl
