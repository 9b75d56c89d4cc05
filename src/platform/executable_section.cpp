#include "platform/executable_section.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/machine.h"
#include "platform/system.h"

namespace platform {
namespace {

// Byte ranges of the backing file, locked with open-file-description locks: the work lock, the
// guard that serialises opening against the last close, and the presence every mapper holds
// shared. The block itself lies at the file's start; locks do not touch its bytes.
constexpr off_t kWorkByte = 0;
constexpr off_t kGuardByte = 1;
constexpr off_t kPresenceByte = 2;
constexpr size_t kMaxSize = 4096;
constexpr auto kLockPoll = std::chrono::milliseconds(2);

bool Lock(int fd, off_t byte, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (unsigned char c : name) {
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// True when `fd` is still the file linked at `path` (a closing process may have removed it
// between our open and our guard).
bool StillLinked(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_path{};
  return ::fstat(fd, &by_fd) == 0 && ::stat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

}  // namespace

std::unique_ptr<ExecutableSection> ExecutableSection::Open(const std::string& name, size_t size) {
  return OpenFor(ModuleNativePath(), name, size);
}

std::unique_ptr<ExecutableSection> ExecutableSection::OpenFor(
    const std::filesystem::path& executable, const std::string& name, size_t size) {
  if (!ValidName(name) || size == 0 || size > kMaxSize) return nullptr;
  const auto folder = MachineFile("sections");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  char digest[17];
  std::snprintf(digest, sizeof digest, "%016llx",
                static_cast<unsigned long long>(Fnv1a(executable.string())));
  const std::string path = (folder / (std::string(digest) + "." + name)).string();

  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (!Lock(fd, kGuardByte, F_WRLCK, /*wait=*/true)) {
      ::close(fd);
      return nullptr;
    }
    if (!StillLinked(fd, path)) {
      ::close(fd);
      continue;
    }
    // Alone under the guard with nobody present: whatever the file holds was left by processes
    // that have all ended, so the section starts from zero.
    if (Lock(fd, kPresenceByte, F_WRLCK, /*wait=*/false)) {
      if (::ftruncate(fd, 0) != 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        ::close(fd);
        return nullptr;
      }
    }
    struct stat st {};
    if (!Lock(fd, kPresenceByte, F_RDLCK, /*wait=*/true) || ::fstat(fd, &st) != 0 ||
        static_cast<size_t>(st.st_size) < size) {
      ::close(fd);
      return nullptr;
    }
    Lock(fd, kGuardByte, F_UNLCK, false);
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<ExecutableSection>(
        new ExecutableSection(fd, path, static_cast<uint8_t*>(mapped), size));
  }
  return nullptr;
}

ExecutableSection::~ExecutableSection() {
  ::munmap(data_, size_);
  if (Lock(fd_, kGuardByte, F_WRLCK, /*wait=*/true)) {
    // Our own presence turns exclusive only when nobody else holds theirs.
    if (Lock(fd_, kPresenceByte, F_WRLCK, /*wait=*/false)) ::unlink(path_.c_str());
  }
  ::close(fd_);
}

bool ExecutableSection::TryLockFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Lock(fd_, kWorkByte, F_WRLCK, /*wait=*/false)) {
    if (errno != EAGAIN && errno != EACCES) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kLockPoll);
  }
  return true;
}

void ExecutableSection::ReleaseLock() { Lock(fd_, kWorkByte, F_UNLCK, false); }

}  // namespace platform
