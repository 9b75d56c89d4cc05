#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/machine.h"

namespace platform {
namespace {

// Whether `path` still names the open file `fd`.
bool NamesFile(const std::string& path, int fd) {
  struct stat by_fd {
  }, by_path{};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// Writes all of `text`, going on after interrupted writes; false when the file takes less.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool AppendRecordLine(const std::string& file_name, const std::string& line) {
  const auto path = MachineFile(file_name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  const bool written = WriteAll(fd, line + "\n");
  ::close(fd);
  return written;
}

std::vector<std::string> ReadRecordLines(const std::string& file_name) {
  std::ifstream in(MachineFile(file_name), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LockedJsonRecord::LockedJsonRecord(const std::string& file_name)
    : path_(MachineFile(file_name).string()) {
  // A writer replaces the file by renaming a new one over it; a lock won on a file that is no
  // longer under the name guards nothing, so it is taken again on the file that is.
  for (;;) {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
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
  const int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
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
