// Named shared-memory sections, mutexes and semaphores, the Linux implementation of
// CreateFileMappingW / MapViewOfFile / VirtualQuery / UnmapViewOfFile, CreateMutexW /
// WaitForSingleObject / ReleaseMutex, CreateSemaphoreW / ReleaseSemaphore and SignalObjectAndWait,
// as the messaging channel uses them.
//
// Every object is a file in /dev/shm whose name is salted with the machine root, so two machine
// roots never meet; "Global\" names are seen by every process of the machine root, "Local\" names
// and names without a prefix only by processes of the same user. Files are owner-only and opened
// close-on-exec. An object lives while any handle to it is open anywhere: each handle holds a
// kernel-released presence lock, the last handle's close removes the file, and a file left behind
// by processes that died is taken as a new, zero-filled object by the next one that opens it.
// Mutexes are robust process-shared mutexes: a holder that dies leaves the mutex abandoned, and
// the next waiter gets it with kWaitAbandoned.
//
// Thread-safe: the static functions may be called from any thread; one handle is used by one
// thread at a time, except that different threads may wait on and release one semaphore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// WaitForSingleObject results and the infinite time-out.
inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitAbandoned = 0x80;
inline constexpr uint32_t kWaitTimeout = 0x102;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;
inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotOwner = 288;
inline constexpr uint32_t kErrorTooManyPosts = 298;

// A named section of shared memory (a paging-file-backed file mapping).
class SharedSection {
 public:
  // CreateFileMappingW: creates the section of `size` bytes, zero-filled, or opens the existing
  // one of that name, which keeps its size and content. Null with a Win32 error on failure
  // (ERROR_INVALID_PARAMETER for size 0 or an empty name, ERROR_ACCESS_DENIED for another user's
  // object).
  static std::unique_ptr<SharedSection> CreateOrOpen(const std::wstring& name, uint32_t size,
                                                     uint32_t* error);

  // UnmapViewOfFile and CloseHandle; the last handle anywhere removes the section.
  ~SharedSection();
  SharedSection(const SharedSection&) = delete;
  SharedSection& operator=(const SharedSection&) = delete;

  // MapViewOfFile of the whole section with VirtualQuery's answer: the view's address and its
  // region size, a multiple of the page size. Maps once; later calls give the same view. Null
  // with a Win32 error on failure.
  void* Map(size_t* region_size, uint32_t* error);

 private:
  SharedSection(int fd, std::string path, size_t size)
      : fd_(fd), path_(std::move(path)), size_(size) {}

  int fd_;
  std::string path_;
  size_t size_;  // the section's size in bytes
  void* view_ = nullptr;
  size_t view_size_ = 0;
};

// A named mutex, owned by one thread at a time and recursive like a Windows mutex.
class SharedMutex {
 public:
  // CreateMutexW, not initially owned. Null with a Win32 error on failure.
  static std::unique_ptr<SharedMutex> Create(const std::wstring& name, uint32_t* error);

  // CloseHandle. A handle closed while its thread still owns the mutex gives the ownership up.
  ~SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  // WaitForSingleObject without time-out: kWaitObject0 when owned, kWaitAbandoned when owned
  // after a previous owner ended without releasing it, kWaitFailed with *error otherwise.
  [[nodiscard]] uint32_t Wait(uint32_t* error);
  // ReleaseMutex: false with ERROR_NOT_OWNER when the calling thread does not own it.
  bool Release(uint32_t* error);

 private:
  struct Impl;
  explicit SharedMutex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A named counting semaphore.
class SharedSemaphore {
 public:
  // CreateSemaphoreW. An existing semaphore keeps its count and maximum. Null with a Win32 error
  // on failure (ERROR_INVALID_PARAMETER when initial is negative or above maximum).
  static std::unique_ptr<SharedSemaphore> Create(const std::wstring& name, int32_t initial,
                                                 int32_t maximum, uint32_t* error);

  ~SharedSemaphore();
  SharedSemaphore(const SharedSemaphore&) = delete;
  SharedSemaphore& operator=(const SharedSemaphore&) = delete;

  // WaitForSingleObject: kWaitObject0 after taking one count, kWaitTimeout when none came within
  // `timeout_ms` (kInfinite waits without limit), kWaitFailed with *error.
  [[nodiscard]] uint32_t Wait(uint32_t timeout_ms, uint32_t* error);
  // ReleaseSemaphore: adds `count` (at least 1); false with ERROR_TOO_MANY_POSTS when that would
  // pass the maximum, which leaves the count unchanged.
  bool Release(int32_t count, uint32_t* error);

 private:
  SharedSemaphore(int fd, std::string path, void* view);
  int fd_;
  std::string path_;
  void* view_;
};

// SignalObjectAndWait: releases `to_signal`, then waits on `to_wait` as SharedSemaphore::Wait
// does. kWaitFailed with *error when the release fails (nothing is waited for then).
[[nodiscard]] uint32_t SignalObjectAndWait(SharedMutex& to_signal, SharedSemaphore& to_wait,
                                           uint32_t timeout_ms, uint32_t* error);

// Removes the object files of the current machine root that no open handle holds: those left by
// processes that were killed. For tools and tests that clean up; returns how many went.
size_t RemoveAbandonedSharedObjects();

// Whether a process with that id runs (OpenProcess of SYNCHRONIZE succeeding); used to tell a
// lock word in shared memory whose holder died.
bool ProcessIsRunning(uint32_t pid);

}  // namespace platform
