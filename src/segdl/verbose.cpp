/*
 * Formats into a stack buffer first and goes to the heap only for a message that does not fit.
 */
#include "segdl/verbose.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace segdl {

void outputVerbose(const Options& options, const char* format, ...) {
  if (format == nullptr || !options.verbose_callback) return;
  va_list args;
  va_start(args, format);
  va_list copy;
  // The first vsnprintf uses up args, so the second pass needs its own copy.
  va_copy(copy, args);
  char small[1024];
  const int needed = std::vsnprintf(small, sizeof(small), format, args);
  va_end(args);
  std::string line;
  if (needed < 0) {
    va_end(copy);
    return;
  }
  // 1023 characters fit with the terminator; 1024 take the second pass, whose extra byte is
  // trimmed afterwards.
  if (static_cast<size_t>(needed) < sizeof(small)) {
    line.assign(small, static_cast<size_t>(needed));
  } else {
    line.resize(static_cast<size_t>(needed) + 1);
    std::vsnprintf(line.data(), line.size(), format, copy);
    line.resize(static_cast<size_t>(needed));
  }
  va_end(copy);
  line.push_back('\n');
  options.verbose_callback(line);
}

}  // namespace segdl
