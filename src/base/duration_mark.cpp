/*
 * Stamps the current wall-clock time, with the constructor's choice of registry path deciding
 * where Mark puts it.
 */
#include "base/duration_mark.h"

#include <chrono>

#include "base/product_paths.h"
#include "base/registry.h"

namespace base {

DurationMark::DurationMark(const std::wstring& name) : name_(name) {
  // An empty name leaves registry_path_ empty, which is what sends Mark to time_ instead of the
  // registry.
  if (!name_.empty()) registry_path_ = ProductPaths::Instance().product_key() + L"\\Duration";
}

bool DurationMark::Mark() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  if (registry_path_.empty()) {
    time_ = now;
    return true;
  }
  return RegWriteQword(HKEY_CURRENT_USER, registry_path_, name_, static_cast<uint64_t>(now));
}

}  // namespace base
