#include "segdl/file_util.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace segdl {

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  const bool ok = std::filesystem::is_directory(path, ec);
  if (!ok && errno == 0) errno = ENOTDIR;
  return ok;
}

std::string GetParentDirectory(const std::string& path) {
  const auto pos = path.rfind('/');
  if (pos == std::string::npos) return std::string();
  return path.substr(0, pos);
}

std::string GetFileName(const std::string& path) {
  const auto pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool CreateFixedSizeFile(const std::string& path, int64_t size) {
  const std::string parent = GetParentDirectory(path);
  if (!parent.empty() && !CreateDirectories(parent)) return false;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, size) == 0;
  if (ok && size > 0) {
    // Reserve the blocks now; file systems without the call keep a sparse file.
    const int rc = ::posix_fallocate(fd, 0, size);
    if (rc != 0 && rc != EOPNOTSUPP && rc != ENOSYS && rc != EINVAL) {
      errno = rc;
      ok = false;
    }
  }
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char block[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool WriteWholeFile(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

bool MakeFullPath(const std::string& path, std::string* full_path) {
  const std::string name = GetFileName(path);
  if (name.empty()) return false;
  if (name.find_first_of("\"*:<>?\\|") != std::string::npos) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return false;
  std::string text = absolute.lexically_normal().string();
  if (text.empty() || GetFileName(text).empty()) return false;
  *full_path = std::move(text);
  return true;
}

std::string ToLowerAscii(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return ToLowerAscii(a) == ToLowerAscii(b);
}

}  // namespace segdl
