#include "platform/record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/machine.h"

namespace platform {

bool AppendRecordLine(const std::string& file_name, const std::string& line) {
  const auto path = MachineFile(file_name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::flock(fd, LOCK_EX);
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == text.size();
}

std::vector<std::string> ReadRecordLines(const std::string& file_name) {
  std::ifstream in(MachineFile(file_name), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

LockedJsonRecord::LockedJsonRecord(const std::string& file_name) {
  const auto path = MachineFile(file_name);
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ >= 0) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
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

bool LockedJsonRecord::Write(const nlohmann::json& value) const {
  if (fd_ < 0) return false;
  const std::string text = value.dump(2) + "\n";
  if (::ftruncate(fd_, 0) != 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
