/*
 * Lowers the process's soft file-size limit for a scope and then puts it back; the hard limit
 * stays as it was, so raising the soft one again needs no privilege.
 */
#include "support/file_size_limit.h"

#include <csignal>
#include <stdexcept>

namespace testing_support {

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes) {
  if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0) {
    throw std::runtime_error("cannot read the file-size limit");
  }
  rlimit limited = saved_;
  limited.rlim_cur = bytes;
  previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
    // The destructor does not run when the constructor throws.
    std::signal(SIGXFSZ, previous_handler_);
    throw std::runtime_error("cannot set the file-size limit");
  }
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &saved_);
  std::signal(SIGXFSZ, previous_handler_);
}

}  // namespace testing_support
