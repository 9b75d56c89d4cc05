// The install engine's steps the windows take around the store client.
#pragma once

namespace ui {

void CreateShortcutsAfterInstall();
void LaunchAfterInstall();
void LaunchInstallAndNotice();
void SetSdkMark();
bool IsStoreRunning();

}  // namespace ui
