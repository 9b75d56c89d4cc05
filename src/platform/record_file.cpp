#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/machine.h"
#include "platform/native_files.h"

namespace platform {
namespace {

// Whether `path` still names the open file `fd`.
bool NamesFile(const std::string& path, int fd) {
  struct stat by_fd {
  }, by_path{};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

bool AppendRecordLine(const std::string& file_name, const std::string& line) {
  const auto path = MachineFile(file_name);
  const int fd = OpenForWrite(path, O_WRONLY | O_APPEND | O_CREAT);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  const bool written = WriteAll(fd, line + "\n");
  ::close(fd);
  return written;
}

std::vector<std::string> ReadRecordLines(const std::string& file_name) {
  std::vector<std::string> lines;
  const int fd = ::open(MachineFile(file_name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lines;
  // Shared against the writers' exclusive lock: a line being appended is never read half-written.
  while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
  }
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

LockedJsonRecord::LockedJsonRecord(const std::string& file_name)
    : path_(MachineFile(file_name).string()) {
  // A writer replaces the file by renaming a new one over it; a lock won on a file that is no
  // longer under the name guards nothing, so it is taken again on the file that is.
  for (;;) {
    fd_ = OpenForWrite(path_, O_RDWR | O_CREAT);
    if (fd_ < 0) return;
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (NamesFile(path_, fd_)) return;
    ::close(fd_);
  }
}

LockedJsonRecord::~LockedJsonRecord() {
  if (fd_ >= 0) ::close(fd_);
}

nlohmann::json LockedJsonRecord::Read() const {
  if (fd_ < 0) return nlohmann::json::object();
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd_, buf, sizeof buf, at)) > 0; at += n) {
    text.append(buf, static_cast<size_t>(n));
  }
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  return value.is_object() ? value : nlohmann::json::object();
}

bool LockedJsonRecord::Write(const nlohmann::json& value) {
  if (fd_ < 0) return false;
  const std::string text = value.dump(2) + "\n";
  // The new content goes to a file of its own that replaces the record only once it is complete,
  // so a crash or a refused write leaves the record as it was. It is locked before it takes the
  // record's name, so the lock stays unbroken.
  const std::string temp = path_ + ".new";
  // Only the lock holder writes, so whatever lies at the temporary name is a leftover of a crash
  // (or something planted there) and goes first.
  ::unlink(temp.c_str());
  const int fd = OpenForWrite(temp, O_RDWR | O_CREAT | O_EXCL);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX) == 0 && WriteAll(fd, text) && ::fsync(fd) == 0 &&
                  ::rename(temp.c_str(), path_.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    ::close(fd);
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  return true;
}

}  // namespace platform
