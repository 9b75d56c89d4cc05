// The defaults of the product's user settings, for when no value is stored. Built before the
// entry point and read-only afterwards: any thread may read them without locking.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace base {

// Names compare exactly, with case.
extern const std::unordered_map<std::string, int64_t> DefaultUserSettings;
extern const std::unordered_map<std::wstring, std::wstring> DefaultUserListSettings;
extern const std::unordered_map<std::string, int64_t> DefaultAutoStartSettings;

// The per-user "PreDownloadSwitch" under the store-settings key in HKCU; its default (1) when no
// REG_QWORD of that name is stored.
int64_t GetPreDownloadSwitch();

}  // namespace base
