/*
 * Turns install progress into notices: NotifyInstallState fills an AppInstallState, and
 * SendInstallState saves a reduced copy and sends the full one as JSON. The stored copy differs
 * from the sent one in its status alone, and some statuses are not stored. No state is shared
 * between calls.
 */
#include "installer/app_install_state.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "installer/outgoing_messages.h"

namespace installer {

namespace {

// Gives an empty text for 0 and six decimals otherwise: 42.5 becomes "42.500000".
std::string PercentText(float percent) {
  if (percent == 0) return std::string();
  char text[512];
  std::snprintf(text, sizeof text, "%f", static_cast<double>(percent));
  return text;
}

}  // namespace

void to_json(nlohmann::json& j, const InstallProgressInfo& info) {
  j = nlohmann::json{{"percent", info.percent},
                     {"completed_length", info.completed_length},
                     {"total_length", info.total_length},
                     {"download_speed", info.download_speed}};
}

void to_json(nlohmann::json& j, const AppInstallState& s) {
  j = nlohmann::json{{"pkgname", s.pkgname},
                     {"actualPkgname", s.actual_pkgname},
                     {"percent", s.percent},
                     {"status", s.status},
                     {"completedLength", s.completed_length},
                     {"totalLength", s.total_length},
                     {"downloadSpeed", s.download_speed},
                     {"engineProgress", s.engine_progress}};
  // An optional without a value leaves its key out altogether instead of writing null, so a reader
  // must test for the key. A value of 0 or false is still written.
  if (s.engine_name) j["engine_name"] = *s.engine_name;
  if (s.game_type) j["gameType"] = *s.game_type;
  if (s.installing_market) j["installing_market"] = *s.installing_market;
  if (s.source) j["source"] = *s.source;
  if (s.code) j["code"] = *s.code;
  if (s.notify_source) j["notify_source"] = *s.notify_source;
  if (s.recommend_id) j["recommend_id"] = *s.recommend_id;
  if (s.progress_info) j["progress_info"] = *s.progress_info;
  if (s.first_launch) j["first_launch"] = *s.first_launch;
}

void NotifyInstallState(const std::string& status, bool download_only,
                        const std::string& sdk_product, const std::string& app_id,
                        const std::string& rid, float percent, const std::string& completed,
                        const std::string& total) {
  // Fields not set here keep their defaults: actual_pkgname and download_speed go out as empty
  // texts, while code, progress_info and the other unset optionals are omitted.
  AppInstallState state;
  state.pkgname = download_only ? "com.pcwmxsdk.install." + sdk_product : app_id;
  state.game_type = 0;
  state.installing_market = true;
  state.notify_source = 2;
  state.source = sdk_product;
  state.recommend_id = rid;
  state.status = status;
  state.completed_length = completed;
  state.total_length = total;
  state.percent = PercentText(percent);
  SendInstallState(state);
}

void SendInstallState(const AppInstallState& state) {
  // Storing comes first and its result is dropped, so a database that cannot be opened or written
  // does not hold back the messages.
  if (auto stored = ToStoredInstallState(state)) {
    (void)SaveInstallState(base::OpenInstallStatesDatabase(), *stored);
  }
  nlohmann::json data;
  to_json(data, state);
  SendInstallStateMessage(data, true);
  SendInstallStateMessage(data, false);
}

std::optional<AppInstallState> ToStoredInstallState(const AppInstallState& state) {
  static const char* const kAsIs[] = {"Installed", "paused"};
  static const char* const kAsInstalled[] = {"NeedUpdate", "BeginLaunch", "CompleteLaunch",
                                             "LaunchError"};
  static const char* const kAsPaused[] = {"BeginInstall",   "InstallError", "Installing",
                                          "BeginUninstall", "UnInstalling", "UnInstallError",
                                          "active",         "error",        "complete"};
  // Copies the whole notice and replaces the status only. "Installing" with percent "42.500000" is
  // thus kept as "paused" with the same percent and lengths.
  auto with_status = [&state](const char* status) {
    AppInstallState copy = state;
    copy.status = status;
    return copy;
  };
  for (const char* s : kAsIs) {
    if (state.status == s) return state;
  }
  for (const char* s : kAsInstalled) {
    if (state.status == s) return with_status("Installed");
  }
  for (const char* s : kAsPaused) {
    if (state.status == s) return with_status("paused");
  }
  // With no reduced copy SendInstallState skips the save, so the package's earlier row stays as it
  // was.
  return std::nullopt;
}

bool SaveInstallState(const base::SqliteHandle& db, const AppInstallState& state) {
  if (!db) return false;
  std::string text;
  try {
    nlohmann::json notice;
    to_json(notice, state);
    // Serialising to text before touching the database means that a notice which cannot be written
    // as JSON changes no row.
    text = notice.dump();  // refuses texts that are not valid UTF-8
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  return base::SaveInstallStateRow(db, state.pkgname, text);
}

}  // namespace installer
