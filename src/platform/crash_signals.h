// Crash handling, the Linux implementation of a vectored exception handler: handlers for
// the signals of a crashing process (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT) that pass a
// Windows-style exception record to one callback and then let the crash go on (the handler that was
// there before runs, or the default action ends the process with the signal).
//
// A crash signal that another process sent with kill() is not a fault of this process: it ends the
// process all the same, without the callback.
//
// The callback runs inside the signal handler, on an alternate stack for the installing thread:
// it may use only async-signal-safe calls. The helpers below are safe there.
//
// Install once, on the main thread, before other threads start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t EXCEPTION_ACCESS_VIOLATION = 0xC0000005;
inline constexpr uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;
inline constexpr uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
inline constexpr uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
inline constexpr uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
inline constexpr uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
inline constexpr uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
inline constexpr uint32_t EXCEPTION_BREAKPOINT = 0x80000003;
inline constexpr uint32_t STATUS_FATAL_APP_EXIT = 0x40000015;

struct CrashInfo {
  uint32_t exception_code = 0;  // the Windows exception code the signal stands for
  uintptr_t address = 0;        // the instruction that raised it (the fault address if unknown)
  int signal = 0;
};

using CrashCallback = void (*)(const CrashInfo&);

// Installs the handlers; later calls replace the callback. False when a handler could not be
// installed.
bool InstallCrashHandler(CrashCallback callback);

// A file opened for appending before any crash, written from the callback.
class CrashLogFile {
 public:
  // Opens (and keeps open, close-on-exec) the native path for appending; false on failure.
  bool Open(const std::string& native_path);
  // Writes the bytes with one system call when it can; safe in a signal handler.
  void Write(const char* bytes, size_t size) const;

 private:
  int fd_ = -1;
};

// Writes "[mm-dd HH:MM:SS.mmm] " for the current local time into `out` (at least 24 bytes) and
// returns its length. Safe in a signal handler: the local time offset is taken when
// InstallCrashHandler runs.
size_t FormatCrashTimestamp(char* out, size_t size);

}  // namespace platform
