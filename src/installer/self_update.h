// The installer's self-update: the check whether the downloader-policy service asks for a newer
// installer, its download and its start. Only the steps' interfaces are built: no update is ever
// needed, and the two steps after the check fail.
//
// Called on the main thread during start-up.
#pragma once

namespace installer {

// Whether the policy service asks for a newer installer; always false.
bool IsNeedSelfUpdate();
// Downloads the newer installer; always false (failed).
bool Update();
// Starts the downloaded installer with --disable-self-update 1; always false (failed).
bool RelaunchInstaller();

}  // namespace installer
