// Processes: the Linux implementation of ShellExecuteExW with the verb "open" (a program started
// from its Windows-form absolute path with a Windows-style parameter text), of the process handle
// calls (WaitForSingleObject, GetExitCodeProcess, TerminateProcess, OpenProcess), of the process
// snapshot (CreateToolhelp32Snapshot) and of the CPU time counters (GetSystemTimes,
// GetProcessTimes).
//
// A program is started with posix_spawn of its native path: never through a shell, never searched
// on PATH. The parameter text is split back into arguments by SplitCommandLine, the exact inverse
// of the quoting of the program's own command lines. The child inherits the environment and the
// standard streams, and no other descriptor.
//
// Thread-safe: the free functions may be called from any thread; one Process is used by one
// thread at a time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// GetExitCodeProcess's answer while the process runs.
inline constexpr uint32_t kStillActive = 259;

// Splits a parameter text into arguments. Blanks and tabs outside double quotes separate
// arguments; a double quote opens or closes a quoted run, which the argument keeps without its
// quotes; inside a quoted run "\\" stands for one backslash and "\"" for a double quote. Anything
// else is taken as it stands. "" alone is an empty argument.
std::vector<std::wstring> SplitCommandLine(std::wstring_view parameters);

class Process;

struct StartInfo {
  std::wstring file;        // Windows-form absolute path of the program
  std::wstring parameters;  // the parameter text, split by SplitCommandLine
  std::wstring directory;   // Windows-form working folder; empty keeps the caller's
};

// One process this program started or opened.
class Process {
 public:
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  uint32_t id() const { return static_cast<uint32_t>(pid_); }

  // Waits up to `timeout_ms` (negative: without limit) for the process to end; true when it has.
  bool Wait(int64_t timeout_ms);
  // The exit status once the process has ended (128 + the signal number when a signal ended
  // it); kStillActive while it runs, and for a process this program did not start.
  uint32_t ExitCode();
  // Ends the process at once (SIGKILL); false when that was refused.
  bool Terminate();

 private:
  friend uint32_t StartProcess(const StartInfo&, std::unique_ptr<Process>*);
  friend std::unique_ptr<Process> OpenProcess(uint32_t, uint32_t*);
  Process(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}

  pid_t pid_;
  int pidfd_;
  bool child_;  // only a child's exit status can be read (and must be reaped)
  std::optional<uint32_t> exit_code_;
};

// Starts the program. 0 on success, with *process set when `process` is not null (else the
// process runs on unwatched); otherwise the Win32 error: 3 for a path that is not a Windows-form
// absolute path on a drive of the machine or a missing working folder, 2 for a missing program,
// 5 when it may not be run, 193 when it is not a program.
[[nodiscard]] uint32_t StartProcess(const StartInfo& info, std::unique_ptr<Process>* process);

// OpenProcess: a handle to a running process; null with a Win32 error (87 for an unknown id, 5
// when refused).
std::unique_ptr<Process> OpenProcess(uint32_t pid, uint32_t* error);

struct ProcessEntry {
  uint32_t pid = 0;
  std::wstring exe_file;  // the file name of its executable, without folder
};

// The running processes whose executable can be read (/proc/<pid>/exe, so names are never cut
// short), in process-id order.
std::vector<ProcessEntry> SnapshotProcesses();

// GetSystemTimes: the machine's idle, kernel (idle included, as Windows counts it) and user time,
// in 100-nanosecond units. False when they cannot be read.
bool GetSystemTimes(uint64_t* idle, uint64_t* kernel, uint64_t* user);
// GetProcessTimes: the kernel and user time of a process, in 100-nanosecond units. False when the
// process cannot be read.
bool GetProcessTimes(uint32_t pid, uint64_t* kernel, uint64_t* user);

}  // namespace platform
