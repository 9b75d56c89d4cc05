// The two steps every front end takes after a finished run: the store's shortcuts, and opening
// the store with the URL the configuration asks for (reported as "installer_launch_store").
//
// Run on the front end's thread (the silent front end's: the task thread for the launch, the
// main thread for the shortcuts).
#pragma once

namespace installer {

// The desktop link once per user (the mark "pcwmx.sdk.desktop_link.mark"), unless the user
// declined it in the main window, and the start-menu link when configured.
void CreateShortcutsAfterInstall();

// Opens the store with the configured pseudo-protocol URL, else the app's or the window's URL.
void LaunchAfterInstall();

}  // namespace installer
