// The installer's self-update: asks the downloader-policy service whether a newer installer must
// replace this one, downloads it and starts it.
//
// Called on the main thread during start-up.
#pragma once

// Whether the policy service asks for a newer installer. The policy request joins with the
// gateway requests; until then no update is ever needed.
bool IsNeedSelfUpdate();
// Downloads the newer installer; false on failure.
bool Update();
// Starts the downloaded installer with --disable-self-update 1; false on failure.
bool RelaunchInstaller();
