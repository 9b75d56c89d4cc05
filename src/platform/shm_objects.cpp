#include "platform/shm_objects.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>

#include "platform/machine.h"
#include "platform/text_codec.h"
#include "platform/win_error.h"

namespace platform {
namespace {

// Byte ranges of every object file: the presence lock each handle holds shared (held exclusive
// by the one handle that initialises or removes the object), and the guard that the clean-up of
// abandoned files takes so that two clean-ups do not race.
constexpr off_t kPresenceByte = 0;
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

// The salt of the machine root, as the named mutexes make it. Making the root and canonicalising
// it touch the file system, so the last answer is kept for as long as the root's text stays the
// same: every object open asks for it.
// Never destroyed: threads that still open objects while the process exits use it.
std::string RootSalt() {
  struct Cache {
    std::mutex mutex;
    std::string root;
    std::string salt;
  };
  static Cache* const cache = new Cache;
  const std::string root = MachineRootPath().string();
  std::lock_guard<std::mutex> lock(cache->mutex);
  if (root != cache->root || cache->salt.empty()) {
    std::error_code ec;
    const std::filesystem::path made = MachineRoot();
    cache->salt = Hex(Fnv1a(std::filesystem::weakly_canonical(made, ec).string()));
    cache->root = root;
  }
  return cache->salt;
}

std::filesystem::path ObjectFolder() {
  static const bool have_dev_shm = [] {
    std::error_code ec;
    return std::filesystem::is_directory("/dev/shm", ec);
  }();
  if (have_dev_shm) return "/dev/shm";
  std::error_code ec;
  auto folder = MachineFile("named-objects");
  std::filesystem::create_directories(folder, ec);
  return folder;
}

uid_t EffectiveUser() {
  static const uid_t euid = ::geteuid();
  return euid;
}

// The object file of a name: its kind, the salt of the machine root, the namespace, and the name
// with every byte outside [A-Za-z0-9._-] written as %XX (a digest when that grows too long).
std::string ObjectPath(const char* kind, const std::wstring& name) {
  std::string utf8 = WideToUtf8Text(name);
  std::string space = "L" + std::to_string(EffectiveUser());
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
  return (ObjectFolder() /
          (std::string("tolvane-") + kind + "." + RootSalt() + "." + space + "." + encoded))
      .string();
}

bool LockByte(int fd, off_t start, short type, bool wait) {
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

// An open object file: the descriptor and the object's size in bytes.
struct ObjectFile {
  int fd = -1;
  size_t size = 0;
};

// Whether `st` is an object file this user may take: a regular file of our own that is still
// linked (the last closer unlinks before it lets go of its exclusive lock, and nothing renames
// object files, so a linked file is the one the path names).
bool UsableObject(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == EffectiveUser() && st.st_nlink > 0;
}

// Opens or creates the object file of `path` and takes its presence lock. When this handle is
// the only one (a new file, or one left by processes that died), the file is emptied, sized to
// `size` and handed to `init` before any other handle can see it. fd -1 with a Win32 error.
//
// The exclusive presence lock is what the initialising and the removing handle hold, so a
// shared lock granted on a file that is still linked is a live object that nobody can remove or
// re-initialise while this handle holds it. Opening an object that others hold thus costs four
// system calls: open, the exclusive probe, the shared lock, fstat.
ObjectFile OpenObjectFile(const std::string& path, size_t size,
                          const std::function<bool(int)>& init, uint32_t* error) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      *error = (errno == ELOOP) ? kErrorAccessDenied : Win32ErrorFromErrno(errno);
      return {};
    }
    const bool alone = LockByte(fd, kPresenceByte, F_WRLCK, false);
    // Otherwise others hold it, or one handle is initialising or removing it: the shared lock
    // comes once that is done, and the link count then tells which of the two it was.
    if (!alone && !LockByte(fd, kPresenceByte, F_RDLCK, true)) {
      *error = Win32ErrorFromErrno(errno);
      ::close(fd);
      return {};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != EffectiveUser()) {
      ::close(fd);
      *error = kErrorAccessDenied;
      return {};
    }
    if (st.st_nlink == 0) {  // removed by the last closer since our open: open the new one
      ::close(fd);
      continue;
    }
    if (!alone) return {fd, static_cast<size_t>(st.st_size)};
    const bool ok =
        ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0 && init(fd);
    if (!ok) {
      *error = Win32ErrorFromErrno(errno ? errno : EIO);
      ::unlink(path.c_str());
      ::close(fd);
      return {};
    }
    // Turning the exclusive lock into a shared one is atomic for record locks.
    LockByte(fd, kPresenceByte, F_RDLCK, false);
    return {fd, size};
  }
  *error = kErrorAccessDenied;
  return {};
}

// Closes a handle's file; the last handle removes it, under its exclusive lock so that no
// opener takes the file in between.
void CloseObjectFile(int fd, const std::string& path) {
  struct stat st {};
  if (LockByte(fd, kPresenceByte, F_WRLCK, false) && ::fstat(fd, &st) == 0 && UsableObject(st)) {
    ::unlink(path.c_str());
  }
  ::close(fd);  // drops every lock of this handle
}

size_t PageSize() {
  static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

size_t RoundToPage(size_t size) { return (size + PageSize() - 1) / PageSize() * PageSize(); }

// Maps a whole object file of `size` bytes; null with a Win32 error. A one-page object (every
// mutex, semaphore and counter) is used at once, so its page comes with the mapping instead of
// through a fault.
void* MapFile(int fd, size_t size, uint32_t* error) {
  const int populate = size <= PageSize() ? MAP_POPULATE : 0;
  void* view =
      ::mmap(nullptr, RoundToPage(size), PROT_READ | PROT_WRITE, MAP_SHARED | populate, fd, 0);
  if (view == MAP_FAILED) {
    *error = Win32ErrorFromErrno(errno);
    return nullptr;
  }
  return view;
}

long Futex(std::atomic<uint32_t>* word, int op, uint32_t value, const timespec* timeout) {
  // Not FUTEX_PRIVATE_FLAG: waiters and wakers live in different processes.
  return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, timeout, nullptr, 0);
}

// The calling thread's id, asked of the kernel once per thread: every mutex wait and release
// needs it. A forked child's only thread is the one that forked, and it asks again.
thread_local pid_t cached_thread_id = 0;

pid_t ThreadId() {
  if (cached_thread_id == 0) {
    static const int registered = [] {
      return ::pthread_atfork(nullptr, nullptr, [] { cached_thread_id = 0; });
    }();
    static_cast<void>(registered);
    cached_thread_id = static_cast<pid_t>(::syscall(SYS_gettid));
  }
  return cached_thread_id;
}

}  // namespace

// ----- SharedSection -----

std::unique_ptr<SharedSection> SharedSection::CreateOrOpen(const std::wstring& name, uint32_t size,
                                                           uint32_t* error) {
  if (name.empty() || size == 0) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  const std::string path = ObjectPath("section", name);
  const ObjectFile file = OpenObjectFile(
      path, size, [](int) { return true; }, error);
  if (file.fd < 0) return nullptr;
  if (file.size == 0) {
    *error = kErrorInvalidHandle;
    CloseObjectFile(file.fd, path);
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::unique_ptr<SharedSection>(new SharedSection(file.fd, path, file.size));
}

SharedSection::~SharedSection() {
  if (view_) ::munmap(view_, view_size_);
  CloseObjectFile(fd_, path_);
}

void* SharedSection::Map(size_t* region_size, uint32_t* error) {
  if (!view_) {
    view_ = MapFile(fd_, size_, error);
    if (!view_) return nullptr;
    view_size_ = RoundToPage(size_);
  }
  *region_size = view_size_;
  return view_;
}

// ----- SharedMutex -----

struct SharedMutex::Impl {
  int fd = -1;
  std::string path;
  pthread_mutex_t* mutex = nullptr;
  // Which thread of this process owns it through this handle, and how often, so a handle closed
  // while owned can give the ownership up before its view goes away.
  std::atomic<pid_t> owner{0};
  uint32_t depth = 0;
};

std::unique_ptr<SharedMutex> SharedMutex::Create(const std::wstring& name, uint32_t* error) {
  if (name.empty()) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->path = ObjectPath("shmutex", name);
  auto init = [](int fd) {
    uint32_t ignored = 0;
    void* view = MapFile(fd, sizeof(pthread_mutex_t), &ignored);
    if (!view) return false;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const bool ok = pthread_mutex_init(static_cast<pthread_mutex_t*>(view), &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    ::munmap(view, RoundToPage(sizeof(pthread_mutex_t)));
    return ok;
  };
  const ObjectFile file = OpenObjectFile(impl->path, sizeof(pthread_mutex_t), init, error);
  impl->fd = file.fd;
  if (impl->fd < 0) return nullptr;
  void* view = nullptr;
  if (file.size >= sizeof(pthread_mutex_t)) {
    view = MapFile(impl->fd, sizeof(pthread_mutex_t), error);
  } else {
    *error = kErrorInvalidHandle;
  }
  if (!view) {
    CloseObjectFile(impl->fd, impl->path);
    return nullptr;
  }
  impl->mutex = static_cast<pthread_mutex_t*>(view);
  *error = kErrorSuccess;
  return std::unique_ptr<SharedMutex>(new SharedMutex(std::move(impl)));
}

SharedMutex::SharedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SharedMutex::~SharedMutex() {
  const pid_t owner = impl_->owner.load();
  if (owner == ThreadId()) {
    while (impl_->depth > 0) {
      --impl_->depth;
      pthread_mutex_unlock(impl_->mutex);
    }
    impl_->owner = 0;
  }
  // A view still owned by another thread stays mapped: the thread's robust-mutex list points
  // into it until that thread releases the mutex or ends.
  if (impl_->owner.load() == 0) ::munmap(impl_->mutex, RoundToPage(sizeof(pthread_mutex_t)));
  CloseObjectFile(impl_->fd, impl_->path);
}

uint32_t SharedMutex::Wait(uint32_t* error) {
  int rc;
  do {
    rc = pthread_mutex_lock(impl_->mutex);
  } while (rc == EINTR);
  uint32_t result = kWaitObject0;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(impl_->mutex);
    result = kWaitAbandoned;
  } else if (rc != 0) {
    *error = (rc == ENOTRECOVERABLE) ? kErrorInvalidHandle : Win32ErrorFromErrno(rc);
    return kWaitFailed;
  }
  // A thread of this process that ended while owning it leaves a stale count behind.
  const pid_t me = ThreadId();
  if (impl_->owner.load() != me || result == kWaitAbandoned) impl_->depth = 0;
  impl_->owner = me;
  ++impl_->depth;
  return result;
}

bool SharedMutex::Release(uint32_t* error) {
  if (impl_->owner.load() != ThreadId() || impl_->depth == 0) {
    *error = kErrorNotOwner;
    return false;
  }
  if (--impl_->depth == 0) impl_->owner = 0;
  const int rc = pthread_mutex_unlock(impl_->mutex);
  if (rc != 0) {
    *error = rc == EPERM ? kErrorNotOwner : Win32ErrorFromErrno(rc);
    return false;
  }
  return true;
}

// ----- SharedSemaphore -----

namespace {

struct SemaphoreState {
  std::atomic<uint32_t> count;
  uint32_t maximum;
};
static_assert(sizeof(SemaphoreState) == 8);

}  // namespace

std::unique_ptr<SharedSemaphore> SharedSemaphore::Create(const std::wstring& name, int32_t initial,
                                                         int32_t maximum, uint32_t* error) {
  if (name.empty() || initial < 0 || maximum <= 0 || initial > maximum) {
    *error = kErrorInvalidParameter;
    return nullptr;
  }
  const std::string path = ObjectPath("semaphore", name);
  auto init = [&](int fd) {
    uint32_t ignored = 0;
    void* view = MapFile(fd, sizeof(SemaphoreState), &ignored);
    if (!view) return false;
    auto* state = static_cast<SemaphoreState*>(view);
    state->count.store(static_cast<uint32_t>(initial));
    state->maximum = static_cast<uint32_t>(maximum);
    ::munmap(view, RoundToPage(sizeof(SemaphoreState)));
    return true;
  };
  const ObjectFile file = OpenObjectFile(path, sizeof(SemaphoreState), init, error);
  const int fd = file.fd;
  if (fd < 0) return nullptr;
  void* view = nullptr;
  if (file.size >= sizeof(SemaphoreState)) {
    view = MapFile(fd, sizeof(SemaphoreState), error);
  } else {
    *error = kErrorInvalidHandle;
  }
  if (!view) {
    CloseObjectFile(fd, path);
    return nullptr;
  }
  *error = kErrorSuccess;
  return std::unique_ptr<SharedSemaphore>(new SharedSemaphore(fd, path, view));
}

SharedSemaphore::SharedSemaphore(int fd, std::string path, void* view)
    : fd_(fd), path_(std::move(path)), view_(view) {}

SharedSemaphore::~SharedSemaphore() {
  ::munmap(view_, RoundToPage(sizeof(SemaphoreState)));
  CloseObjectFile(fd_, path_);
}

uint32_t SharedSemaphore::Wait(uint32_t timeout_ms, uint32_t* error) {
  auto* state = static_cast<SemaphoreState*>(view_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    uint32_t count = state->count.load();
    while (count > 0) {
      if (state->count.compare_exchange_weak(count, count - 1)) return kWaitObject0;
    }
    timespec ts{};
    const timespec* timeout = nullptr;
    if (timeout_ms != kInfinite) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return kWaitTimeout;
      const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1000000000);
      ts.tv_nsec = static_cast<long>(ns % 1000000000);
      timeout = &ts;
    }
    if (Futex(&state->count, FUTEX_WAIT, 0, timeout) != 0 && errno != EAGAIN && errno != EINTR &&
        errno != ETIMEDOUT) {
      *error = Win32ErrorFromErrno(errno);
      return kWaitFailed;
    }
  }
}

bool SharedSemaphore::Release(int32_t count, uint32_t* error) {
  if (count <= 0) {
    *error = kErrorInvalidParameter;
    return false;
  }
  auto* state = static_cast<SemaphoreState*>(view_);
  const uint64_t maximum = state->maximum;
  uint32_t current = state->count.load();
  do {
    if (static_cast<uint64_t>(current) + static_cast<uint64_t>(count) > maximum) {
      *error = kErrorTooManyPosts;
      return false;
    }
  } while (!state->count.compare_exchange_weak(current, current + static_cast<uint32_t>(count)));
  Futex(&state->count, FUTEX_WAKE, static_cast<uint32_t>(count), nullptr);
  return true;
}

uint32_t SignalObjectAndWait(SharedMutex& to_signal, SharedSemaphore& to_wait, uint32_t timeout_ms,
                             uint32_t* error) {
  if (!to_signal.Release(error)) return kWaitFailed;
  return to_wait.Wait(timeout_ms, error);
}

size_t RemoveAbandonedSharedObjects() {
  size_t removed = 0;
  const std::string salt = "." + RootSalt() + ".";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ObjectFolder(), ec)) {
    const std::string file = entry.path().filename().string();
    if (file.rfind("tolvane-", 0) != 0 || file.find(salt) == std::string::npos) continue;
    if (file.rfind("tolvane-mutex.", 0) == 0) continue;  // the named mutexes clean up their own
    const std::string path = entry.path().string();
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    LockByte(fd, kGuardByte, F_WRLCK, true);
    struct stat st {};
    if (LockByte(fd, kPresenceByte, F_WRLCK, false) && ::fstat(fd, &st) == 0 && UsableObject(st) &&
        ::unlink(path.c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

bool ProcessIsRunning(uint32_t pid) {
  if (pid == 0) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0) return errno == EPERM;
  // A process that ended but was not yet waited for still answers kill().
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
  std::FILE* f = std::fopen(path, "re");
  if (!f) return true;
  char line[512] = {};
  const size_t n = std::fread(line, 1, sizeof line - 1, f);
  std::fclose(f);
  const char* close_paren = std::strrchr(line, ')');
  return !(n > 0 && close_paren && close_paren[1] == ' ' &&
           (close_paren[2] == 'Z' || close_paren[2] == 'X'));
}

}  // namespace platform
