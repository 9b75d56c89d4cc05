/*
 * Opens, reads and replaces owner-only files. Appending, reading and plain opening share
 * OpenRegular, which checks the descriptor it has opened, not the path. Replacement goes another
 * way: it fills a new temporary file and renames it over the target, so the old file is never
 * opened.
 */
#include "platform/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "platform/native_files.h"

namespace platform {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// Opens without following a final symbolic link and insists on a regular file, which it makes
// owner-only when it was wider.
int OpenRegular(const std::filesystem::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kOwnerOnly);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat looks at the file actually opened, so swapping the path after the open cannot change the
  // outcome.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // 077 covers the group and other bits: 0644 leaves 044 and is tightened, 0600 leaves 0. Another
  // user's file keeps its mode.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) ::fchmod(fd, kOwnerOnly);
  return fd;
}

}  // namespace

std::FILE* OpenPrivateAppend(const std::filesystem::path& path) {
  const int fd = OpenRegular(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "ab");
  // After a successful fdopen the stream owns the descriptor and fclose closes it; only on failure
  // is it still ours to close.
  if (!file) ::close(fd);
  return file;
}

bool EnsurePrivateFile(const std::filesystem::path& path) {
  const int fd = OpenRegular(path, O_RDWR | O_CREAT);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path) {
  const int fd = OpenRegular(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  auto content = ReadOpenFile(fd);
  ::close(fd);
  return content;
}

int OpenPrivateFile(const std::filesystem::path& path, int flags) {
  return OpenRegular(path, flags);
}

std::optional<std::string> ReadOpenFile(int fd) {
  std::string content;
  char buffer[4096];
  for (;;) {
    // The bytes collected so far are the next offset, so short reads need no special case and the
    // descriptor's own offset does not move. A 10,000-byte file arrives as 4096, 4096 and 1808,
    // then 0 ends the loop.
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return content;
    content.append(buffer, static_cast<size_t>(n));
  }
}

bool ReplacePrivateFile(const std::filesystem::path& path, const std::string& content) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temp = path;
  // The process id separates processes and the counter separates threads and calls. Staying in the
  // target's folder keeps the rename within one directory.
  temp += ".tmp" + std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
  const int fd =
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kOwnerOnly);
  if (fd < 0) return false;
  const bool written = WriteAll(fd, content);
  // close stands first so that it runs even after a failed write; the rename is reached only when
  // both succeeded.
  if (::close(fd) != 0 || !written || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

int64_t PrivateFileSize(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return st.st_size;
}

}  // namespace platform
