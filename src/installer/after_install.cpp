/*
 * Carries out the closing steps of a run from GlobalConfig: shortcuts by flag and registry mark,
 * then one of three store launches, whose result is reported.
 */
#include "installer/after_install.h"

#include <string>

#include "base/process_utils.h"
#include "installer/global_config.h"
#include "installer/store_launch.h"
#include "report/report_events.h"

namespace installer {

void CreateShortcutsAfterInstall() {
  const GlobalConfig& config = GlobalConfig::Instance();
  const base::RegistryMark desktop_mark(L"pcwmx.sdk.desktop_link.mark");
  // A refusal sets the mark too, so a later run configured with 1 adds no link. A failed creation
  // leaves it unset, so the next run tries again.
  if (config.desktop_link_chosen && config.create_desktop_link == 0) {
    desktop_mark.Set();
  } else if (!desktop_mark.IsSet() && config.create_desktop_link == 1) {
    if (CreateStoreShortcut(&CreateDesktopShortcut, 2)) desktop_mark.Set();
  }
  if (config.create_start_menu_link == 1) CreateStoreShortcut(&CreateStartMenuShortcut, 4);
}

void LaunchAfterInstall() {
  const GlobalConfig& config = GlobalConfig::Instance();
  std::string url = config.client_pseudo_protocol;
  bool ok = false;
  if (!url.empty()) {
    ok = LaunchMarketEx(url);
  } else if (config.ShouldPullUpApp()) {
    ok = LaunchAppAutoAdaptive(url);
  } else {
    ok = LaunchWindowActive(url);
  }
  report::ReportLaunchStore(ok, url);
}

}  // namespace installer
