// Install-state notices: every state change of the install pipeline is told to the product's
// other processes as an AppInstallState (message 80001, outgoing_messages.h), and the states that
// matter later are kept, reduced, in the install-states database (latest notice per package,
// base/install_states_db.h).
//
// Thread-safe: NotifyInstallState is called from the install task thread and the downloader's
// progress task and shares no state between calls.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "base/install_states_db.h"

namespace installer {

struct InstallProgressInfo {
  float percent = 0;
  uint64_t completed_length = 0;
  uint64_t total_length = 0;
  uint64_t download_speed = 0;
};

struct AppInstallState {
  std::string pkgname;
  std::string actual_pkgname;
  std::string percent;
  std::string status;
  std::string completed_length;
  std::string total_length;
  std::string download_speed;
  bool engine_progress = false;
  std::optional<std::string> engine_name;
  std::optional<int32_t> game_type;
  std::optional<bool> installing_market;
  std::optional<std::string> source;
  std::optional<int32_t> code;
  std::optional<int32_t> notify_source;
  std::optional<std::string> recommend_id;
  std::optional<InstallProgressInfo> progress_info;
  std::optional<bool> first_launch;
};

// The JSON object: the always-present keys and each optional key that holds a value.
void to_json(nlohmann::json& j, const InstallProgressInfo& info);
void to_json(nlohmann::json& j, const AppInstallState& state);

// Builds the installer's notice and sends it (SendInstallState). The package name is
// "com.pcwmxsdk.install.<sdk_product>" for a download-only run, else the app id; the percent text
// is empty for 0, else printed with six decimals.
void NotifyInstallState(const std::string& status, bool download_only,
                        const std::string& sdk_product, const std::string& app_id,
                        const std::string& rid, float percent, const std::string& completed,
                        const std::string& total);

// Stores the reduced copy (ToStoredInstallState) when there is one, then sends the full notice
// twice: in the "Global" namespace, then in the session's.
void SendInstallState(const AppInstallState& state);

// The copy kept in the store: "Installed" and "paused" as they are; the launch states as
// "Installed"; the install, uninstall and download states as "paused"; nothing for the others
// ("INIT", "removed", ...). Texts compare exactly.
std::optional<AppInstallState> ToStoredInstallState(const AppInstallState& state);

// Keeps `state` as the latest notice of its package in the install-states database (as compact
// JSON); false without a database, for texts that are not valid UTF-8, or on a database error.
bool SaveInstallState(const base::SqliteHandle& db, const AppInstallState& state);

}  // namespace installer
