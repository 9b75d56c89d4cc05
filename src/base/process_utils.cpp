#include "base/process_utils.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "platform/named_mutex.h"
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

HeldUntilExit& Held() {
  static HeldUntilExit held;
  return held;
}

}  // namespace

bool CheckAndCreateMutex(const std::string& name, bool global) {
  const std::wstring full = Utf8ToWide(fmt::format("{}{}", global ? "Global\\" : "", name));
  uint32_t error = 0;
  if (auto existing = platform::NamedMutex::Open(full, &error)) return true;
  if (error != platform::kErrorFileNotFound) return true;
  auto created = platform::NamedMutex::Create(full, true, &error);
  if (!created) return false;
  const bool existed = error == platform::kErrorAlreadyExists;
  Held().Keep(std::move(created));
  return existed;
}

std::wstring GetModuleDirectory() {
  const std::wstring path = platform::ModuleFileName();
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace base
