// The install engine's steps around the store client that the windows take at the end of an
// install: the store's shortcuts, opening the store, the SDK mark, and whether the store runs.
//
// This build carries no store client and no shortcuts: each step only logs that it was asked
// for, and the store never runs.
#pragma once

namespace ui {

void CreateShortcutsAfterInstall();
void LaunchAfterInstall();
void LaunchInstallAndNotice();
void SetSdkMark();
bool IsStoreRunning();

}  // namespace ui
