// Runs a probe program to its end or to a time-out: the Linux implementation of CreateProcess or
// ShellExecuteEx with a wait, for the programs the machine probes start (the OpenGL context
// helper, the DirectX-style report writer, the store client's OpenGL checker).
//
// The program is started by its absolute path with an argument vector, never through a shell
// and never searched for in PATH. Its standard input and error are /dev/null; its standard
// output is captured (up to 1 MiB) or discarded. It runs in a process group of its own, which is
// killed when the time-out passes, so a hung probe cannot hold its caller.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

struct BoundedRun {
  bool started = false;
  uint32_t start_error = 0;  // Win32 number when not started (2, 5, 193, ...)
  bool timed_out = false;    // killed at the time-out
  int exit_code = -1;        // the exit status; 128 + the signal's number when killed
  std::string output;        // standard output, when captured
};

struct BoundedRunOptions {
  std::chrono::milliseconds timeout{10000};
  std::filesystem::path working_dir;  // empty: the caller's
  bool capture_output = false;
};

// `program` must be absolute; a relative one is refused with ERROR_PATH_NOT_FOUND.
BoundedRun RunBoundedProcess(const std::filesystem::path& program,
                             const std::vector<std::string>& args,
                             const BoundedRunOptions& options);

}  // namespace platform
