// The installer's self-update at start-up: the downloader-policy service is asked whether a newer
// installer should run instead (IsNeedSelfUpdate); if so it is downloaded into the user's
// temporary folder (Update) and started with self-update disabled (RelaunchInstaller).
//
// Nothing downloaded is started unchecked: the answer must carry the file's SHA-256 digest
// ("sha256" beside "download_url"), the download must answer 200, and the file must match that
// digest in a folder only this user can change (platform/downloaded_program.h). A file that
// fails is removed and Update fails. It is started by its absolute path with its arguments,
// never through a shell.
//
// Called once each, in that order, on the main thread during start-up; not thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace installer {

inline constexpr const char* kDownloaderPolicyPath = "/pc_wmx/pcwmx_get_downloader_policy";

// The "data" of the policy answer. The four numbers and the URL are required (numbers may be
// any JSON number or a boolean); the digest is optional.
struct DownloaderPolicy {
  int32_t need_update = 0;
  int32_t policy_id = 0;
  int32_t supply_id = 0;
  std::string download_url;
  std::optional<std::string> sha256;
};

// Raises the JSON library's error on a missing required key or a value of the wrong kind.
void from_json(const nlohmann::json& j, DownloaderPolicy& policy);

// {"env_info", "report_data" (the install-config text), "version"}. Raises the JSON library's
// error only when dumped, for texts that are not valid UTF-8.
nlohmann::json BuildDownloaderPolicyRequest();

// True when the service answers "SUCCESS" with need_update 1. Remembers the answer's URL and
// digest for Update. Failures are logged and give false.
bool IsNeedSelfUpdate();
// Downloads the newer installer into "tolvane_installer_<n>.exe" of the temporary folder and
// checks it; true when it is there and may be started.
bool Update();
// Starts the downloaded installer with only --disable-self-update "1"; true when it started.
bool RelaunchInstaller();

// The file Update wrote (empty before it ran), for the start-up's report and for tests.
const std::wstring& DownloadedInstallerPath();

}  // namespace installer
