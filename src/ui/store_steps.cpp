/*
 * Each void function writes one log line and keeps no state, so calls may come in any order.
 */
#include "ui/store_steps.h"

#include "base/logger.h"

namespace ui {

void CreateShortcutsAfterInstall() { TLOG("create shortcuts"); }
void LaunchAfterInstall() { TLOG("launch after install"); }
void LaunchInstallAndNotice() { TLOG("launch install and notice"); }
void SetSdkMark() { TLOG("sdk mark"); }
bool IsStoreRunning() { return false; }

}  // namespace ui
