// The export of the Windows event logs (EvtExportLog) for the product's own programs: the
// channel "Application" is the user's journal and "System" the system journal, each read with
// the journal reader for the entries of the last `max_age` whose identifier is one of the
// product's programs, newest 4,000 at most, as text lines. The reader is machine.json
// "journal_reader" (an absolute path; "" reads nothing), else /usr/bin/journalctl, started by
// its path (never through a shell) with a time-out of 30 seconds.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;

// 0 with *text set (at most 1 MiB); otherwise the Win32 error: kErrorEvtChannelNotFound for
// another channel, kErrorFileNotFound when there is no reader, the reader's start error,
// kErrorTimeout when it ran out of time, kErrorGenFailure when it failed.
[[nodiscard]] uint32_t ExportEventLog(std::wstring_view channel,
                                      const std::vector<std::string>& identifiers,
                                      std::chrono::seconds max_age, std::string* text);

}  // namespace platform
