// A small block of memory shared by every running process of one executable file on this
// machine root: the Linux implementation of a shared section of the executable (such as ".ZWGuid").
// It is zero when the first of them maps it, stays while any of them has it mapped, and is zero
// again once all of them have closed it or died. A work lock beside it lets one process do what the
// others wait for; the kernel releases it when its holder dies, so a crashed holder never blocks
// the others.
//
// The block lives in a file of the machine root (owner-only), mapped shared; a section of one
// machine root never meets another's.
//
// Thread-safe: the static function may be called from any thread; one object is used by one
// thread at a time. Two objects of one process behave as two processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace platform {

class ExecutableSection {
 public:
  // Maps the section `name` ([A-Za-z0-9._-], at most 64 characters) of `size` bytes (1 to 4096)
  // of the running executable. Null when it cannot be created or mapped.
  static std::unique_ptr<ExecutableSection> Open(const std::string& name, size_t size);
  // The same for the executable at `executable` (tests stand for several programs with it).
  static std::unique_ptr<ExecutableSection> OpenFor(const std::filesystem::path& executable,
                                                    const std::string& name, size_t size);

  // Unmaps the block; the last process to close it removes it.
  ~ExecutableSection();
  ExecutableSection(const ExecutableSection&) = delete;
  ExecutableSection& operator=(const ExecutableSection&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

  // Takes the work lock, waiting at most `timeout`; false when it passed without the lock.
  bool TryLockFor(std::chrono::milliseconds timeout);
  // Gives the work lock back (closing the section or dying does too).
  void ReleaseLock();

 private:
  ExecutableSection(int fd, std::string path, uint8_t* data, size_t size)
      : fd_(fd), path_(std::move(path)), data_(data), size_(size) {}

  int fd_;
  std::string path_;
  uint8_t* data_;
  size_t size_;
};

}  // namespace platform
