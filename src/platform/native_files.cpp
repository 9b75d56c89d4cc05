#include "platform/native_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int OpenForWrite(const std::filesystem::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::FILE* OpenStreamForWrite(const std::filesystem::path& path, bool append) {
  const int fd = OpenForWrite(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC));
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, append ? "ab" : "wb");
  if (!file) {
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return file;
}

bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

bool CreateOwnerOnlyFolders(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.empty()) return false;
  if (std::filesystem::is_directory(path, ec)) return true;
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && !CreateOwnerOnlyFolders(parent)) return false;
  // mkdir's mode is cut by the umask but never widened, so 0700 holds under any umask that
  // leaves the owner its rights; another process may make the folder at the same moment.
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  return errno == EEXIST && std::filesystem::is_directory(path, ec);
}

}  // namespace platform
