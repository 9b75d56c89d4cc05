// Process, resource and mutex utilities: the single-instance test over a named mutex, the folder
// of the program's own file, an embedded resource written out to a file, processes found by the
// file name of their executable, a program started (and optionally awaited) through the shell's
// "open", a process's CPU share and one-time marks in the registry. (The user's locale names are
// in base/locale.h.)
//
// Thread-safe, except that one ProcessCpuMeter or RegistryMark object is shared only as its own
// comment says.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace base {

// The shell's show commands the callers pass.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;

// WaitForSingleObject's answer when the wait ran out.
inline constexpr uint32_t WAIT_TIMEOUT = 258;

// True when a mutex of that name exists already (another holder), false when this call created
// it. With `global` the name gets the prefix "Global\" and is seen by every user of the machine.
// A mutex this call creates (or finds) stays held until the process ends. Whenever the name
// cannot be proven free (for example another user's object), the answer is true.
bool CheckAndCreateMutex(const std::string& name, bool global);

// The folder of the program's own file, without a trailing separator; empty on failure.
std::wstring GetModuleDirectory();

// Writes the program's embedded resource (`type`, `resource_id`) to the file at the Windows-form
// `path`, replacing it, after creating missing parent folders. 0 when written; otherwise the
// Win32 error: the resource's look-up error (1813, 1814), 1812 for an empty resource, or the
// file's creation or write error. A failed write leaves no partial file.
[[nodiscard]] uint32_t WriteResourceToFile(int resource_id, const std::wstring& path,
                                           const std::wstring& type);

// Handles of every running process whose executable's file name equals `exe_name` (ASCII case
// ignored) and that could be opened; the caller owns them.
std::vector<std::unique_ptr<platform::Process>> OpenProcessesByName(const std::wstring& exe_name);
// The id of the first such process, 0 when none runs.
uint32_t GetProcessIdByName(const std::wstring& exe_name);

// Starts `file` (Windows-form absolute path) with the parameter text in `folder` (empty: the
// caller's). With `wait` it waits without limit and returns the program's exit code; without, 0
// once started. A start failure returns its Win32 error, so callers treat only 0 as success.
// `show` is accepted for the callers' sake; the programs here have no windows to show.
[[nodiscard]] uint32_t ShellExecuteWait(const std::wstring& file, const std::wstring& parameters,
                                        bool wait, const std::wstring& folder, int show);

// As ShellExecuteWait with wait set, but waits at most `timeout_ms`: a program still running
// then is ended and the result is WAIT_TIMEOUT.
[[nodiscard]] uint32_t ShellExecuteWaitBounded(const std::wstring& file,
                                               const std::wstring& parameters,
                                               const std::wstring& folder, int show,
                                               int64_t timeout_ms);

// The CPU share of one process, in percent of the whole machine. GetCpuUsage takes a new sample
// only when more than 250 ms passed since the previous one and reports -1 until two samples
// exist. Safe for concurrent callers: only one of them samples, the others get the last share.
class ProcessCpuMeter {
 public:
  explicit ProcessCpuMeter(uint32_t pid) : pid_(pid) {}
  ProcessCpuMeter(const ProcessCpuMeter&) = delete;
  ProcessCpuMeter& operator=(const ProcessCpuMeter&) = delete;

  int16_t GetCpuUsage();

 private:
  uint64_t last_system_kernel_ = 0;
  uint64_t last_system_user_ = 0;
  uint64_t last_process_kernel_ = 0;
  uint64_t last_process_user_ = 0;
  std::atomic<int16_t> percent_{-1};
  uint64_t last_tick_ = 0;  // milliseconds of the steady clock; 0: no sample yet
  std::atomic<int32_t> busy_{0};
  uint32_t pid_;
};

// A one-time per-user flag: a REG_QWORD under HKCU\<product key>\Mark, set when not 0. Survives
// the program. Call after ProductPaths::Init.
class RegistryMark {
 public:
  explicit RegistryMark(std::wstring name);

  bool IsSet() const;
  // Writes 1; true when written.
  bool Set() const;

  const std::wstring& name() const { return name_; }
  const std::wstring& key_path() const { return key_path_; }

 private:
  std::wstring name_;
  std::wstring key_path_;
};

}  // namespace base
