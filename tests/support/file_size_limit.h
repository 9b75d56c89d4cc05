// A fault a test injects at the file-system layer: for its lifetime, no file this process writes
// may grow beyond a given size, as a full disk refuses the bytes. SIGXFSZ is ignored meanwhile,
// so a write beyond the limit fails with an error instead of ending the process.
//
// Not thread-safe: the limit and the signal's handler are process-wide; make it on the test's
// thread around the one call that must meet the refusal.
#pragma once

#include <sys/resource.h>

#include <cstdint>

namespace testing_support {

class ScopedFileSizeLimit {
 public:
  // Throws std::runtime_error when the limit cannot be read or set.
  explicit ScopedFileSizeLimit(uint64_t bytes);
  // Restores the earlier limit and the signal's earlier handler.
  ~ScopedFileSizeLimit();
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

 private:
  rlimit saved_{};
  void (*previous_handler_)(int) = nullptr;
};

}  // namespace testing_support
