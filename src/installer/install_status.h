// InstallStatus: what the install pipeline tells its front end through
// IInstallNotify::OnInstallStatus, copied by value.
#pragma once

#include <cstdint>
#include <optional>

#include "base/product_paths.h"

namespace installer {

enum InstallStatusCode : int32_t {
  kStatusNone = 0,
  kStatusStarted = 1,
  kStatusDownloadBegin = 2,
  kStatusDownloading = 3,
  kStatusDownloaded = 4,
  kStatusInstallBegin = 5,
  kStatusInstalling = 6,
  kStatusInstalled = 7,
  kStatusFinished = 8,
  kStatusError = 100,
  kStatusRemoved = 101,  // stopped on request
};

// 8, 100 and 101 are final: no status follows them.
inline bool IsFinalInstallStatus(int32_t code) {
  return code == kStatusFinished || code == kStatusError || code == kStatusRemoved;
}

struct InstallStatus {
  int32_t code = kStatusNone;
  std::optional<base::ComponentType> component;
  std::optional<double> percent;  // 0 to 100
  std::optional<uint64_t> count;
};

}  // namespace installer
