// What the installer sends to the product's other processes: the install-state notice (message
// 80001 to the SDK process, client type 20001), the store URL (message 10003 to the store client,
// 10001) and the stop-download query (query 50001 to a download-only installer, 10011). Each send
// is one function here, so that the pipeline never depends on how messages travel.
//
// Every packet goes from this process's own client type over the shared-memory channels of
// ipc::Send; a peer that is not running simply does not receive it.
//
// Thread-safe: called from the install task thread, the downloader's progress task and the front
// end's threads.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace installer {

inline constexpr int32_t kClientTypeStore = 10001;
inline constexpr int32_t kClientTypeInstaller = 10008;
inline constexpr int32_t kClientTypeInstallerDownloader = 10011;
inline constexpr int32_t kClientTypeSdk = 20001;

inline constexpr int32_t kMessageStoreUrl = 10003;
inline constexpr int32_t kMessageInstallState = 80001;
inline constexpr int32_t kQueryStopDownload = 50001;

// This process's own client type: InstallerDownloader for a download-only run, else Installer.
int32_t OwnClientType();

// Message 80001 with `data` (a notice's JSON) in the "Global" namespace when `uac`, else the
// session's. No result: an undelivered notice is dropped.
void SendInstallStateMessage(const nlohmann::json& data, bool uac);

// Message 10003 {"content": url} to a running store client; true when it was delivered.
bool SendStoreLaunchMessage(const std::string& url);

// Asks a download-only installer of `channel_id` to stop (query 50001, 5000 ms, "Global"). Its
// reply, or nothing when no installer answered.
std::optional<nlohmann::json> SendStopDownloadQuery(uint64_t channel_id);

}  // namespace installer
