// Opening the store client after an install, and the store's shortcuts. The store is opened with
// a tolvane:// URL: handed to a running store client (message 10003), or passed to a new store
// process as its pseudo-protocol option. The shortcuts start the store launcher.
//
// Shortcuts: the Linux implementation writes each .lnk file as a freedesktop Desktop Entry
// (Exec, Icon, Comment) into the desktop or the common start-menu programs folder of the
// machine root.
//
// Runs on the caller's thread (the front end's); blocks only while a process is started.
#pragma once

#include <string>

namespace installer {

// The install-config's "extra_info" and "report_info" values as compact JSON text, and
// "apk_channel" of the extra info; empty when absent or unreadable.
std::string GetExtraInfo();
std::string GetReportInfo();
std::string GetApkChannel();

// Build their store URL into `url` and open the store with it (LaunchMarketEx).
bool LaunchAppAutoAdaptive(std::string& url);
bool LaunchWindowActive(std::string& url);
bool LaunchInstallAndNotice();

// True when the URL reached a running store client or a new store process was started.
bool LaunchMarketEx(const std::string& url);

// One shell link; the creators replace link_file_path by the full path they wrote.
struct ShortcutInfo {
  std::wstring target_path;
  std::wstring link_file_path;  // a file name, placed in the creator's folder
  std::wstring arguments;
  std::wstring description;
  std::wstring icon_location;
};
using ShortcutCreator = bool (*)(ShortcutInfo& info, bool update_only);

// The link in the user's desktop folder, or in the all-users start-menu programs folder. An
// existing link of that name is replaced; with `update_only` and no existing link, nothing is
// written and the result is true.
bool CreateDesktopShortcut(ShortcutInfo& info, bool update_only);
bool CreateStartMenuShortcut(ShortcutInfo& info, bool update_only);

// The store launcher's link through `creator`; `source` (2 desktop, 4 start menu) becomes its
// "from" option. The desktop link is named after the recorded client type and its name is
// remembered as LastLnk.
bool CreateStoreShortcut(ShortcutCreator creator, int source);
std::wstring GetShortcutDisplayName();
void SaveLastLnk(const std::wstring& display_name);

}  // namespace installer
