// The installer's messages: the payloads other processes send it (the store's progress of one app,
// message 50001; the install control request, message 50002; the stop-download query, query
// 50001), their JSON readers, the handlers that hand them to the front end, and the request of
// the stop-download query this program sends to a download-only installer.
//
// The handlers run on messaging handler threads, several at once; they reach the front end that
// is attached (AttachFrontEnd) and drop what comes while none is. The readers are stateless.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace installer {

class IInstallNotify;

inline constexpr int32_t kMsgAppProgress = 50001;
inline constexpr int32_t kMsgInstallCtrl = 50002;
inline constexpr int32_t kQueryIdStopDownload = 50001;

// The store's progress of one app. Sizes, speed and progress travel and stay as text.
struct InstallerAppInstallState {
  std::string app_id;
  std::string state;
  std::string progress;
  std::string completed_size;
  std::string total_size;
  std::string download_speed;
  bool is_installing_engine = true;
  std::optional<int32_t> app_type = 0;
  std::optional<std::string> engine_name = std::string();
};

enum InstallCtrlCode : int32_t { kCtrlResume = 0, kCtrlPause = 1, kCtrlStop = 2 };

// Pause, resume or stop the install; applies only to the configured app and SDK product.
struct InstallCtrl {
  int32_t code = kCtrlResume;
  std::optional<std::string> app_id;
  std::optional<std::string> source;
};

// The request of the stop-download query: the channel whose download-only installer should stop.
struct QueryStopDownload {
  std::optional<uint64_t> channel_id;
};

// Readers: required keys must be present, optional ones are read when present; a value of the
// wrong kind (null included, and a boolean where a number belongs) raises the JSON library's
// error. Numbers may be integer, unsigned or floating and are converted.
void from_json(const nlohmann::json& j, InstallerAppInstallState& state);
void from_json(const nlohmann::json& j, InstallCtrl& ctrl);
void from_json(const nlohmann::json& j, QueryStopDownload& query);
// {"channel_id": n}, or null when no channel id is held.
void to_json(nlohmann::json& j, const QueryStopDownload& query);

// Makes `front_end` the one the handlers reach; call once it is fully built. A later front end
// replaces it.
void AttachFrontEnd(IInstallNotify* front_end);
// Detaches `front_end` (when it is the attached one), waiting for handlers still calling it.
void DetachFrontEnd(IInstallNotify* front_end);

// Registers the message handlers 50001 and 50002 and, in download-only mode, the stop-download
// responder, once per process (the front end's construction calls it).
void RegisterInstallerMessageHandlers();

// The handlers, as registered. The message handlers return false for a payload that cannot be
// read (logged) or when no front end is attached.
bool HandleAppProgressPacket(const nlohmann::json& data);
bool HandleInstallCtrlPacket(const nlohmann::json& data);
// Stops this download-only installer when the query names its channel; the answer is always
// null.
nlohmann::json AnswerStopDownloadQuery(const nlohmann::json& request);

// Asks a download-only installer of `channel_id` to stop (query 50001 to InstallerDownloader,
// 5000 ms, "Global"). Its reply, or nothing when none came or the query failed.
std::optional<nlohmann::json> QueryStopDownloadOf(uint64_t channel_id);

}  // namespace installer
