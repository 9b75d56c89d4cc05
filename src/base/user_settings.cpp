/*
 * Holds constant tables of default settings and reads one setting from the registry, with its
 * table entry as the fallback.
 */
#include "base/user_settings.h"

#include "base/product_paths.h"
#include "base/registry.h"

namespace base {

const std::unordered_map<std::string, int64_t> DefaultUserSettings = {
    {"TolvaneUpgradeOption", 1}, {"NotificationOption", 1},
    {"AppStoreCloseOption", 0},  {"BossKey", 0},
    {"AiHotKeyOption", 1},       {"BossKeyHideTaskbarTray", 0},
    {"CreateAppShortcut", 1},    {"AutoSilentUpdate", 1},
    {"AppNotification", 1},      {"DefaultReplaceLocalApk", 1},
    {"PreDownloadSwitch", 1},    {"PermanentlyQuitAiAssistant", 0},
};

const std::unordered_map<std::wstring, std::wstring> DefaultUserListSettings = {
    {L"DisableAppNotificationList", L"[]"},
};

const std::unordered_map<std::string, int64_t> DefaultAutoStartSettings = {
    {"AppStoreAutoStartSwitch", 1},
    {"TolvaneAutoStartSwitch", 1},
};

int64_t GetPreDownloadSwitch() {
  // at() throws std::out_of_range for a missing name, so the PreDownloadSwitch entry must stay in
  // the table.
  const auto fallback = static_cast<uint64_t>(DefaultUserSettings.at("PreDownloadSwitch"));
  // The registry value is unsigned and the cast keeps its bits: a stored 0xFFFFFFFFFFFFFFFF comes
  // back as -1.
  return static_cast<int64_t>(RegReadQword(HKEY_CURRENT_USER,
                                           ProductPaths::Instance().GetStoreSettingsKey(),
                                           L"PreDownloadSwitch", fallback));
}

}  // namespace base
