// Opening a web page in the user's browser, the Linux implementation of ShellExecuteEx "open".
// The URL goes to the desktop's opener program as one argument (never through a shell), and when
// this process runs as root the opener runs as the desktop user who started it, never as root.
// Every page handed over is recorded as one JSON line in <root>/opened_pages.jsonl
//   {"url":..., "opener":..., "uid":..., "result":...}
// so tools and tests see what was opened.
//
// The opener is machine.json "desktop_opener" (an absolute path; "" opens nothing), else
// /usr/bin/xdg-open.
//
// Thread-safe. Returns at once: the opener is not waited for.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// 0 when the opener was started; ERROR_FILE_NOT_FOUND (2) when there is no opener;
// ERROR_ACCESS_DENIED (5) when running as root and no desktop user is known (SUDO_UID or
// PKEXEC_UID); ERROR_INVALID_PARAMETER (87) for an empty URL or one with control characters.
[[nodiscard]] uint32_t OpenUrl(const std::string& url);

}  // namespace platform
