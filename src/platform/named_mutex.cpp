#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/machine.h"
#include "platform/native_files.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Byte ranges of the lock file: ownership of the mutex, and the guard that serialises creating,
// opening and removing the file.
constexpr off_t kOwnerByte = 0;
constexpr off_t kGuardByte = 1;

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::filesystem::path ObjectFolder() {
  std::error_code ec;
  if (std::filesystem::is_directory("/dev/shm", ec)) return "/dev/shm";
  auto folder = MachineFile("named-objects");
  CreateOwnerOnlyFolders(folder);
  return folder;
}

// The salt of the machine root. A root the caller cannot resolve (another user's folder it may
// not search) is salted by its absolute spelling, so the salt never collapses to the empty text.
std::string RootSalt() {
  const std::filesystem::path root = MachineRoot();
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(root, ec);
  if (ec || resolved.empty()) resolved = std::filesystem::absolute(root, ec).lexically_normal();
  return Hex(Fnv1a(resolved.string()));
}

// The lock file of a name: the salt of the machine root, the namespace, and the name with every
// byte outside [A-Za-z0-9._-] written as %XX (a digest when that grows too long).
std::string ObjectPath(const std::wstring& name) {
  std::string utf8 = WideToUtf8Text(name);
  std::string space = "L" + std::to_string(::geteuid());
  if (utf8.rfind("Global\\", 0) == 0) {
    space = "G";
    utf8.erase(0, 7);
  } else if (utf8.rfind("Local\\", 0) == 0) {
    utf8.erase(0, 6);
  }
  std::string encoded;
  for (unsigned char c : utf8) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      encoded.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      encoded += buf;
    }
  }
  if (encoded.size() > 160) encoded = "h" + Hex(Fnv1a(utf8));
  return (ObjectFolder() / ("tolvane-mutex." + RootSalt() + "." + space + "." + encoded)).string();
}

// Where this user keeps a name whose own lock file is blocked by something it cannot remove
// (another user's leftover in the sticky /dev/shm). '~' never occurs in an encoded name.
std::string PrivatePath(const std::string& path) {
  return path + "~" + std::to_string(::geteuid());
}

bool LockRange(int fd, off_t start, short type, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = 1;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return true;
    if (errno != EINTR) return false;
  }
}

class Guard {
 public:
  explicit Guard(int fd) : fd_(fd) { LockRange(fd_, kGuardByte, F_WRLCK, true); }
  ~Guard() { LockRange(fd_, kGuardByte, F_UNLCK, false); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  int fd_;
};

// Whether the open file is still the one the path names (a closing last holder may have removed
// it between our open and our guard).
bool StillLinked(int fd, const std::string& path) {
  struct stat by_fd {
  }, by_path{};
  return ::fstat(fd, &by_fd) == 0 && ::lstat(path.c_str(), &by_path) == 0 &&
         by_fd.st_dev == by_path.st_dev && by_fd.st_ino == by_path.st_ino;
}

// Whether /proc/locks lists a lock on the file `st` describes.
bool ListedInProcLocks(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  // Lines read "N: KIND MODE TYPE PID MAJ:MIN:INODE START END", the device in hexadecimal.
  for (std::string line; std::getline(locks, line);) {
    int index = 0;
    long pid = 0;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    char kind[16], mode[16], type[16];
    if (std::sscanf(line.c_str(), "%d: %15s %15s %15s %ld %x:%x:%llu", &index, kind, mode, type,
                    &pid, &maj, &min, &ino) == 8 &&
        ino == st.st_ino && ::makedev(maj, min) == st.st_dev) {
      return true;
    }
  }
  return false;
}

// Whether any process holds a lock on the regular file at `path`: the test for another user's
// object that this process may not open. Reading /proc/locks takes no lock itself. The kernel
// lists the locks a page at a time by position, so a lock can be skipped when others before it go
// away between two pages; a lock not seen is looked for twice more before it counts as absent.
bool HeldByAnyone(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  for (int scan = 0; scan < 3; ++scan) {
    if (ListedInProcLocks(st)) return true;
  }
  return false;
}

// Removes what lies at `path` when it is not a live object: a file, link, pipe or socket, or an
// empty folder. False when it cannot be removed (another user's entry in a sticky folder, a
// folder with content).
bool RemoveEntry(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT) return true;
  }
  return false;
}

// What a lock file's name leads to.
enum class Slot {
  kOpened,   // `*fd` is this user's lock file
  kMissing,  // nothing there, and `create` was not asked
  kForeign,  // a live object of another user
  kBlocked,  // something nobody holds that this process cannot remove
  kFailed,   // `*error` says why
};

// Opens the lock file at `path` (creating it owner-only with `create`). Whatever else lies at
// the name, another user's file or anything that is not a regular file, counts as an object only
// while a live handle locks it: a leftover of a killed process, or a file, link or folder that
// someone planted, is removed so it can never make the name unusable.
Slot OpenSlot(const std::string& path, bool create, int* fd, uint32_t* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_NONBLOCK keeps a planted pipe from blocking the open; O_NOFOLLOW refuses a planted link.
    const int opened = ::open(
        path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    if (opened < 0) {
      const int err = errno;
      if (err == ENOENT) return Slot::kMissing;
      if (err != EACCES && err != EPERM && err != ELOOP && err != EISDIR && err != ENXIO &&
          err != EWOULDBLOCK && err != ETXTBSY) {
        *error = Win32ErrorFromErrno(err);
        return Slot::kFailed;
      }
      if ((err == EACCES || err == EPERM) && HeldByAnyone(path)) return Slot::kForeign;
      if (!RemoveEntry(path)) return Slot::kBlocked;
      continue;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0) {
      *error = Win32ErrorFromErrno(errno);
      ::close(opened);
      return Slot::kFailed;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      // Owner-only whatever the umask was when it was made.
      if ((st.st_mode & 07777) != 0600) ::fchmod(opened, 0600);
      *fd = opened;
      return Slot::kOpened;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(opened);
      if (!RemoveEntry(path)) return Slot::kBlocked;
      continue;
    }
    // Another user's lock file that this process could open (it runs as root): the same guard
    // and presence test as for its own files tell a live object from a leftover.
    bool live = false;
    bool linked = false;
    {
      Guard guard(opened);
      linked = StillLinked(opened, path);
      if (linked) {
        if (::flock(opened, LOCK_EX | LOCK_NB) == 0) {
          ::unlink(path.c_str());
        } else {
          live = true;
        }
      }
    }
    ::close(opened);
    if (live) return Slot::kForeign;
  }
  *error = kErrorAccessDenied;
  return Slot::kFailed;
}

// The lock file of a name for this user: the shared one, else its private one while the shared
// name is blocked. -1 with the Win32 error: ERROR_FILE_NOT_FOUND when nothing is there and
// `create` is not asked, ERROR_ACCESS_DENIED for another user's live object.
int OpenObject(const std::string& path, bool create, uint32_t* error, std::string* opened_path) {
  const std::string own = PrivatePath(path);
  int fd = -1;
  Slot shared = OpenSlot(path, /*create=*/false, &fd, error);
  if (shared == Slot::kMissing) {
    // A private file made while the shared name was blocked stays this user's object.
    if (OpenSlot(own, /*create=*/false, &fd, error) == Slot::kOpened) {
      *opened_path = own;
      return fd;
    }
    if (!create) {
      *error = kErrorFileNotFound;
      return -1;
    }
    shared = OpenSlot(path, /*create=*/true, &fd, error);
  }
  switch (shared) {
    case Slot::kOpened:
      *opened_path = path;
      return fd;
    case Slot::kMissing:
      *error = kErrorFileNotFound;
      return -1;
    case Slot::kForeign:
      *error = kErrorAccessDenied;
      return -1;
    case Slot::kFailed:
      return -1;
    case Slot::kBlocked:
      break;
  }
  switch (OpenSlot(own, create, &fd, error)) {
    case Slot::kOpened:
      *opened_path = own;
      return fd;
    case Slot::kMissing:
      *error = kErrorFileNotFound;
      return -1;
    case Slot::kFailed:
      return -1;
    case Slot::kForeign:
    case Slot::kBlocked:
      break;
  }
  *error = kErrorAccessDenied;
  return -1;
}

}  // namespace

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::wstring& name, bool initial_owner,
                                               uint32_t* error) {
  const std::string name_path = ObjectPath(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path;
    const int fd = OpenObject(name_path, true, error, &path);
    if (fd < 0) return nullptr;
    bool existed = false;
    {
      Guard guard(fd);
      if (!StillLinked(fd, path)) {
        ::close(fd);
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds it: this handle makes the object. The conversion to shared is safe under
        // the guard, which every presence test takes.
        ::flock(fd, LOCK_SH);
        if (initial_owner) LockRange(fd, kOwnerByte, F_WRLCK, false);
      } else {
        existed = true;
        ::flock(fd, LOCK_SH);
      }
    }
    *error = existed ? kErrorAlreadyExists : kErrorSuccess;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, path));
  }
  *error = kErrorAccessDenied;
  return nullptr;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::wstring& name, uint32_t* error) {
  const std::string name_path = ObjectPath(name);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path;
    const int fd = OpenObject(name_path, false, error, &path);
    if (fd < 0) return nullptr;
    {
      Guard guard(fd);
      if (!StillLinked(fd, path)) {
        ::close(fd);
        continue;
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        // A file left by a process that died: the object no longer exists.
        ::unlink(path.c_str());
        ::close(fd);
        *error = kErrorFileNotFound;
        return nullptr;
      }
      ::flock(fd, LOCK_SH);
    }
    *error = kErrorSuccess;
    return std::unique_ptr<NamedMutex>(new NamedMutex(fd, path));
  }
  *error = kErrorFileNotFound;
  return nullptr;
}

NamedMutex::~NamedMutex() {
  {
    Guard guard(fd_);
    LockRange(fd_, kOwnerByte, F_UNLCK, false);
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0 && StillLinked(fd_, path_)) ::unlink(path_.c_str());
  }
  ::close(fd_);
}

bool NamedMutex::Wait(int64_t timeout_ms) {
  if (timeout_ms < 0) return LockRange(fd_, kOwnerByte, F_WRLCK, true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (LockRange(fd_, kOwnerByte, F_WRLCK, false)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void NamedMutex::Release() { LockRange(fd_, kOwnerByte, F_UNLCK, false); }

}  // namespace platform
