/*
 * Wraps the platform layer's mutexes, resources, processes and registry values in small functions
 * and two classes. Mutexes taken by the single-instance test move into one process-wide holder,
 * while the start functions go through Start and fold its error or the program's exit code into
 * one number. ProcessCpuMeter carries state from call to call: a share is the difference between
 * two readings, so its first successful sample only sets the baseline.
 */
#include "base/process_utils.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/named_mutex.h"
#include "platform/native_files.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "platform/win_error.h"

namespace base {

namespace {

// Mutexes held until the process ends. Closing them at exit, as the system closes a dying
// process's handles, also removes the lock files nobody else holds.
class HeldUntilExit {
 public:
  void Keep(std::unique_ptr<platform::NamedMutex> mutex) {
    std::lock_guard lock(mutex_);
    held_.push_back(std::move(mutex));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<platform::NamedMutex>> held_;
};

// Built on first use and destroyed at normal process exit, which is when the kept mutexes are
// closed.
HeldUntilExit& Held() {
  static HeldUntilExit held;
  return held;
}

}  // namespace

bool CheckAndCreateMutex(const std::string& name, bool global) {
  const std::wstring full = Utf8ToWide(fmt::format("{}{}", global ? "Global\\" : "", name));
  uint32_t error = 0;
  if (auto existing = platform::NamedMutex::Open(full, &error)) return true;
  // Only "not found" shows that the name is free; an error such as access denied means that some
  // object is there.
  if (error != platform::kErrorFileNotFound) return true;
  auto created = platform::NamedMutex::Create(full, true, &error);
  if (!created) return false;
  // Another process may create the name between Open and Create. Create then still hands back a
  // mutex but reports "already exists", so this caller is told that it is not the first.
  const bool existed = error == platform::kErrorAlreadyExists;
  Held().Keep(std::move(created));
  return existed;
}

// Cuts at the last separator of either kind: "C:\Apps\setup.exe" gives "C:\Apps". A path without a
// separator gives an empty string.
std::wstring GetModuleDirectory() {
  const std::wstring path = platform::ModuleFileName();
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

namespace {

constexpr uint32_t kErrorResourceDataNotFound = 1812;

bool EqualsNoCase(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z only, independent of the locale, so accented letters must match exactly.
    auto fold = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// The steady clock never runs backwards, so the unsigned difference of two readings cannot wrap
// when the wall clock is changed.
uint64_t SteadyMilliseconds() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Starts the program; 0 with the process on success, else the start's Win32 error.
uint32_t Start(const std::wstring& file, const std::wstring& parameters, const std::wstring& folder,
               std::unique_ptr<platform::Process>* process) {
  return platform::StartProcess({file, parameters, folder}, process);
}

}  // namespace

uint32_t WriteResourceToFile(int resource_id, const std::wstring& path, const std::wstring& type) {
  const auto native = platform::ToNative(path);
  if (!native || path.empty() || type.empty()) return platform::kErrorInvalidParameter;
  std::error_code ec;
  // The result is ignored on purpose of order: if the folder is still missing, opening the partial
  // file below fails and supplies the error.
  std::filesystem::create_directories(native->parent_path(), ec);

  uint32_t error = 0;
  const platform::ResourceHandle resource = platform::FindResource(resource_id, type, &error);
  if (!resource) return error;
  const uint32_t size = platform::SizeofResource(resource);
  const void* bytes = platform::LoadResource(resource);
  if (size == 0 || !bytes) return kErrorResourceDataNotFound;

  // Written beside and renamed over the target, so a failed write leaves no partial file. The
  // partial file's name is predictable: whatever stands there (a leftover, or a link planted to
  // send the bytes elsewhere) goes first, and the file is never opened through a link.
  const std::filesystem::path partial = native->string() + ".partial";
  std::filesystem::remove(partial, ec);
  std::FILE* file = platform::OpenStreamForWrite(partial, /*append=*/false);
  if (!file) return platform::Win32ErrorFromErrno(errno);
  const bool written = std::fwrite(bytes, 1, size, file) == size;
  int err = written ? 0 : errno;
  // Buffered bytes may reach the disk only at fclose, so a full disk can show up here first. An
  // earlier write error is kept, and a close that sets no errno counts as EIO.
  if (std::fclose(file) != 0 && err == 0) err = errno ? errno : EIO;
  // The rename is tried only after a complete write and a good close. When it is the step that
  // fails, err is still 0 and errno is read before the clean-up can change it.
  if (!written || err != 0 || std::rename(partial.c_str(), native->c_str()) != 0) {
    if (err == 0) err = errno;
    std::filesystem::remove(partial, ec);
    // EIO stands in when no errno was set, so that a failure is not converted from 0.
    return platform::Win32ErrorFromErrno(err ? err : EIO);
  }
  return platform::kErrorSuccess;
}

std::vector<std::unique_ptr<platform::Process>> OpenProcessesByName(const std::wstring& exe_name) {
  std::vector<std::unique_ptr<platform::Process>> out;
  for (const auto& entry : platform::SnapshotProcesses()) {
    if (!EqualsNoCase(entry.exe_file, exe_name)) continue;
    uint32_t error = 0;
    // A process may have ended since the snapshot or may refuse access; it is left out, so an
    // empty result does not prove that none runs.
    if (auto process = platform::OpenProcess(entry.pid, &error)) out.push_back(std::move(process));
  }
  return out;
}

uint32_t GetProcessIdByName(const std::wstring& exe_name) {
  for (const auto& entry : platform::SnapshotProcesses()) {
    if (EqualsNoCase(entry.exe_file, exe_name)) return entry.pid;
  }
  return 0;
}

uint32_t ShellExecuteWait(const std::wstring& file, const std::wstring& parameters, bool wait,
                          const std::wstring& folder, int /*show*/) {
  std::unique_ptr<platform::Process> process;
  // Without wait no process object is requested, so process stays null and must not be used past
  // the next line.
  const uint32_t error = Start(file, parameters, folder, wait ? &process : nullptr);
  if (error != 0 || !wait) return error;
  process->Wait(-1);
  return process->ExitCode();
}

uint32_t ShellExecuteWaitBounded(const std::wstring& file, const std::wstring& parameters,
                                 const std::wstring& folder, int /*show*/, int64_t timeout_ms) {
  std::unique_ptr<platform::Process> process;
  const uint32_t error = Start(file, parameters, folder, &process);
  if (error != 0) return error;
  if (process->Wait(timeout_ms)) return process->ExitCode();
  process->Terminate();
  // Waits again after Terminate so that the program is gone, not just told to end, when the caller
  // gets WAIT_TIMEOUT.
  process->Wait(-1);
  return WAIT_TIMEOUT;
}

int16_t ProcessCpuMeter::GetCpuUsage() {
  // Works as a try-lock: only the caller that raises busy_ from 0 goes on, and the others return
  // the last share at once. This also guards the plain last_ fields, so every path out must lower
  // busy_ again.
  if (busy_.fetch_add(1) != 0) {
    busy_.fetch_sub(1);
    return percent_.load();
  }
  const uint64_t now = SteadyMilliseconds();
  uint64_t idle = 0, system_kernel = 0, system_user = 0, process_kernel = 0, process_user = 0;
  // If either reading fails, the old baseline and tick stay, so the next call tries again and this
  // one returns the previous share.
  if ((last_tick_ == 0 || now - last_tick_ > 250) &&
      platform::GetSystemTimes(&idle, &system_kernel, &system_user) &&
      platform::GetProcessTimes(pid_, &process_kernel, &process_user)) {
    if (last_tick_ != 0) {
      const uint64_t system =
          (system_kernel + system_user) - (last_system_kernel_ + last_system_user_);
      // Guards the division; with no system time elapsed the previous share stands. Example: 4000
      // units of system time and 1000 of process time since the last sample give 25.
      if (system != 0) {
        const uint64_t used =
            (process_kernel + process_user) - (last_process_kernel_ + last_process_user_);
        percent_ =
            static_cast<int16_t>(static_cast<double>(used) * 100.0 / static_cast<double>(system));
      }
    }
    last_system_kernel_ = system_kernel;
    last_system_user_ = system_user;
    last_process_kernel_ = process_kernel;
    last_process_user_ = process_user;
    // A tick of 0 means "no sample yet", so the first sample never records 0.
    last_tick_ = now == 0 ? 1 : now;
  }
  const int16_t result = percent_.load();
  busy_.fetch_sub(1);
  return result;
}

// The key path is fixed here, so a later change of the product key does not reach an existing
// mark.
RegistryMark::RegistryMark(std::wstring name)
    : name_(std::move(name)), key_path_(ProductPaths::Instance().product_key() + L"\\Mark") {}

// A missing value reads as the default 0 and therefore as not set.
bool RegistryMark::IsSet() const {
  return RegReadQword(HKEY_CURRENT_USER, key_path_, name_, 0) != 0;
}

bool RegistryMark::Set() const { return RegWriteQword(HKEY_CURRENT_USER, key_path_, name_, 1); }

}  // namespace base
