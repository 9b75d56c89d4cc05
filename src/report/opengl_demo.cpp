/*
 * Answers from the stored checker result and, while none exists, starts the checker once per
 * process in the background, so the asking thread does not wait for it. The checker's outcome
 * reaches later callers through the registry alone, as the thread's return value is dropped.
 */
#include "report/opengl_demo.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/bounded_process.h"
#include "platform/paths.h"
#include "report/product_folders.h"

namespace report {

namespace {

constexpr const wchar_t* kValueName = L"OpenglDemoResult";
constexpr const wchar_t* kCheckerName = L"opengl_checker.exe";
constexpr auto kCheckerTimeout = std::chrono::seconds(60);
constexpr int32_t kWaitTimeout = 258;

std::wstring EnvKey() { return base::ProductPaths::Instance().GetEnvKey(); }

int32_t ReadStored(int32_t default_value) {
  // The default is widened with its sign and narrowed again, so -10240 survives the trip through
  // the unsigned 64-bit read.
  return static_cast<int32_t>(
      base::RegReadQword(base::HKEY_LOCAL_MACHINE, EnvKey(), kValueName,
                         static_cast<uint64_t>(static_cast<int64_t>(default_value))));
}

void OpenglCheckerThreadProc() {
  static std::once_flag once;
  std::call_once(once, [] { RunOpenglChecker(); });
}

}  // namespace

int32_t GetOpenglDemoResult() {
  if (const int32_t stored = ReadStored(kOpenglDemoUnknown); stored != kOpenglDemoUnknown) {
    return stored;
  }
  static std::once_flag once;
  std::call_once(once, [] { std::thread(OpenglCheckerThreadProc).detach(); });
  return kOpenglDemoUnknown;
}

int32_t RunOpenglChecker() {
  // An absent value reads as 1 here, so only a stored 0 skips the run; a stored failure does not.
  if (ReadStored(1) == 0) return 0;
  const std::wstring folder = StoreComponentFolder();
  const auto checker = TrustedProductFile(folder, kCheckerName);
  const auto working_dir = platform::ToNative(folder);
  if (!checker || !working_dir) return 0;
  platform::BoundedRunOptions options;
  options.timeout = kCheckerTimeout;
  options.working_dir = *working_dir;
  const platform::BoundedRun run = platform::RunBoundedProcess(*checker, {}, options);
  // The order matters: an exit code is meaningful only for a checker that started and ended in
  // time.
  const int32_t result = !run.started    ? static_cast<int32_t>(run.start_error)
                         : run.timed_out ? kWaitTimeout
                                         : run.exit_code;
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, EnvKey(), kValueName,
                      static_cast<uint64_t>(static_cast<int64_t>(result)));
  return result;
}

}  // namespace report
