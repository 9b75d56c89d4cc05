// Opening the store client after an install, and the store's shortcuts. The store is opened with
// a tolvane:// URL: handed to a running store client (message 10003), or passed to a new store
// process as its pseudo-protocol option. The shortcuts start the store launcher.
//
// The shortcuts are the store launcher's shell links (base/shell_links.h).
//
// Runs on the caller's thread (the front end's); blocks only while a process is started.
#pragma once

#include <string>

#include "base/shell_links.h"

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

using ShortcutInfo = base::ShortcutInfo;
using ShortcutCreator = bool (*)(base::ShortcutInfo& info, bool update_only);
using base::CreateDesktopShortcut;
using base::CreateStartMenuShortcut;

// The store launcher's link through `creator`; `source` (2 desktop, 4 start menu) becomes its
// "from" option. The desktop link is named after the recorded client type and its name is
// remembered as LastLnk.
bool CreateStoreShortcut(ShortcutCreator creator, int source);
std::wstring GetShortcutDisplayName();
void SaveLastLnk(const std::wstring& display_name);

}  // namespace installer
