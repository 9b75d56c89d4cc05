// Named mutexes: the Linux implementation of CreateMutexW / OpenMutexW / WaitForSingleObject /
// ReleaseMutex.
//
// A mutex is a lock file in /dev/shm whose name is salted with the machine root, so two machine
// roots never meet. "Global\" names are seen by every process of the machine root; "Local\" names
// and names without a prefix only by processes of the same user (a user is the session here). Files
// are owner-only and opened close-on-exec, so children never inherit a handle.
//
// Every handle holds a shared presence lock on the file: the mutex exists while any handle is
// open anywhere, and the kernel drops the locks of a process that dies, so a crashed holder never
// blocks the next process. Ownership is a separate kernel-released lock; the last handle's close
// removes the file. Another user's live object is seen (ERROR_ACCESS_DENIED) but never shared.
// Whatever else lies at a name, a leftover of a killed process of any user or a file, link, pipe
// or folder that someone planted, is not an object: it is removed, or, where this user may not
// remove it, the user keeps the name in a private file beside it.
//
// Thread-safe: the static functions may be called from any thread; one handle is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class NamedMutex {
 public:
  // CreateMutexW. On success *error is 0, or ERROR_ALREADY_EXISTS when a handle of that name was
  // open already (then `initial_owner` is not granted). Null with a Win32 error on failure
  // (ERROR_ACCESS_DENIED when the name belongs to another user's live object).
  [[nodiscard]] static std::unique_ptr<NamedMutex> Create(const std::wstring& name,
                                                          bool initial_owner, uint32_t* error);
  // OpenMutexW. Null with ERROR_FILE_NOT_FOUND when no handle of that name is open anywhere, or
  // ERROR_ACCESS_DENIED when it belongs to another user.
  [[nodiscard]] static std::unique_ptr<NamedMutex> Open(const std::wstring& name, uint32_t* error);

  // CloseHandle: gives up ownership; the last handle removes the object.
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits up to `timeout_ms` (negative: without limit) to own the mutex; true when owned.
  [[nodiscard]] bool Wait(int64_t timeout_ms);
  // Gives up ownership.
  void Release();

 private:
  NamedMutex(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  std::string path_;
};

}  // namespace platform
