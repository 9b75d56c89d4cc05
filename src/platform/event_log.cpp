/*
 * Exports a Windows event channel by running the journal reader as a child process and handing
 * back its output. The channel picks the user or the system journal, the age and the identifiers
 * narrow the entries, and failures become Windows error codes. *text is set only on success.
 */
#include "platform/event_log.h"

#include <ctime>
#include <cwctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/bounded_process.h"
#include "platform/machine.h"
#include "platform/win_error.h"

namespace platform {

namespace {

std::string Reader() {
  const auto facts = Machine();
  auto it = facts->raw().find("journal_reader");
  if (it != facts->raw().end() && it->is_string()) return it->get<std::string>();
  return "/usr/bin/journalctl";
}

bool IsChannel(std::wstring_view channel, std::wstring_view name) {
  if (channel.size() != name.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (std::towlower(channel[i]) != std::towlower(name[i])) return false;
  }
  return true;
}

}  // namespace

uint32_t ExportEventLog(std::wstring_view channel, const std::vector<std::string>& identifiers,
                        std::chrono::seconds max_age, std::string* text) {
  std::string journal;
  if (IsChannel(channel, L"Application")) {
    journal = "--user";
  } else if (IsChannel(channel, L"System")) {
    journal = "--system";
  } else {
    return kErrorEvtChannelNotFound;
  }
  const std::string reader = Reader();
  // An empty journal_reader among the machine facts replaces the default path and so turns the
  // export off.
  if (reader.empty()) return kErrorFileNotFound;
  // The age becomes an absolute time in seconds: at time 100000, a max_age of 3600 gives
  // --since=@96400.
  const auto since = static_cast<long long>(std::time(nullptr) - max_age.count());
  std::vector<std::string> args = {journal,   "--since=@" + std::to_string(since), "--no-pager",
                                   "--quiet", "--output=short-iso-precise",        "--lines=4000"};
  // Several identifiers widen the match to entries of any of them; an empty list leaves the
  // identifier unfiltered.
  for (const std::string& identifier : identifiers) {
    args.push_back("--identifier=" + identifier);
  }
  BoundedRunOptions options;
  options.timeout = std::chrono::seconds(30);
  options.capture_output = true;
  BoundedRun run = RunBoundedProcess(reader, args, options);
  if (!run.started) return run.start_error ? run.start_error : kErrorFileNotFound;
  if (run.timed_out) return kErrorTimeout;
  if (run.exit_code != 0) return kErrorGenFailure;
  *text = std::move(run.output);
  return kErrorSuccess;
}

}  // namespace platform
