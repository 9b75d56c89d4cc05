/*
 * Tells whether a named mutex is already present, taking it for this process when it is not, and
 * finds the folder of the running module.
 */
#include "installer/process_utils.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/named_mutex.h"
#include "platform/system.h"
#include "platform/win_error.h"

bool CheckAndCreateMutex(const std::string& name, bool global) {
  const std::wstring full = Utf8ToWide(fmt::format("{}{}", global ? "Global\\" : "", name));
  uint32_t error = 0;
  if (auto existing = platform::NamedMutex::Open(full, &error)) return true;
  // Any failure but a missing name, such as access denied, also counts as present.
  if (error != platform::kErrorFileNotFound) return true;
  auto created = platform::NamedMutex::Create(full, true, &error);
  if (!created) return false;
  // The handle is never closed: the mutex stays held until the process ends.
  (void)created.release();
  // Another process may create the name between Open and Create; this still reports it.
  return error == platform::kErrorAlreadyExists;
}

std::wstring GetModuleDirectory() {
  const std::wstring path = platform::ModuleFileName();
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}
