#include "installer/store_launch.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/child_command_line.h"
#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "installer/global_config.h"
#include "installer/outgoing_messages.h"

namespace installer {

namespace {

constexpr const wchar_t* kStoreProgram = L"TolvaneStore.exe";
constexpr const wchar_t* kLauncherProgram = L"TolvaneLauncher.exe";
constexpr const wchar_t* kDefaultDisplayName = L"澜屿匣舟-畅玩手机软件游戏";

// The install-config member `key` as compact JSON text; empty when absent or unreadable.
std::string InstallConfigMember(const char* key) {
  const std::string& text = GlobalConfig::Instance().install_config_json;
  if (text.empty()) return {};
  try {
    const nlohmann::json config = nlohmann::json::parse(text);
    // Checked first because operator[] on a const JSON object must not be given a missing key.
    if (!config.is_object() || !config.contains(key)) return {};
    // dump gives JSON text, so a string member keeps its quotes: "abc" comes back as five
    // characters.
    return config[key].dump();
  } catch (const nlohmann::json::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return {};
  }
}

}  // namespace

std::string GetExtraInfo() { return InstallConfigMember("extra_info"); }

std::string GetReportInfo() { return InstallConfigMember("report_info"); }

std::string GetApkChannel() {
  const std::string extra = GetExtraInfo();
  if (extra.empty()) return {};
  try {
    const nlohmann::json info = nlohmann::json::parse(extra);
    if (!info.is_object() || !info.contains("apk_channel")) return {};
    // Returns the plain string without JSON quotes; a value of another kind raises an error and
    // ends as empty below.
    return info.at("apk_channel").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    TLOG("json parse fail, message: {}", e.what());
    return {};
  }
}

// Texts from the configuration and the command line are percent-encoded where they enter a URL,
// so none can add or change a query key; a plain package name or channel passes unchanged.
bool LaunchAppAutoAdaptive(std::string& url) {
  const GlobalConfig& c = GlobalConfig::Instance();
  // Either setting is enough: pullup_type 1 with install_priority 1 still gives silent=1.
  const int silent = c.pullup_type == 2 || c.install_priority == 1 ? 1 : 0;
  // The arguments fill the placeholders by position, so the two lists must keep the same order.
  // `url` is set before the launch, so the caller has it even on failure.
  url = fmt::format(
      "tolvane://app/"
      "callAppAutoAdaptiveEnv?wmx_downloader_channel_id={}&pkgname={}&game_type={}&extra_info={}&"
      "report_info={}&silent={}&app_pullup_type={}&client_type={}",
      c.channel_id, base::UrlEncode(c.app_id), c.app_type, base::UrlEncode(GetExtraInfo()),
      base::UrlEncode(GetReportInfo()), silent, c.app_pullup_type == 2 ? 1 : 0, c.client_type);
  return LaunchMarketEx(url);
}

bool LaunchWindowActive(std::string& url) {
  const GlobalConfig& c = GlobalConfig::Instance();
  // Here only pullup_type 2 makes the launch silent; install_priority plays no part.
  url = fmt::format(
      "tolvane://client/windowActive?wmx_downloader_channel_id={}&report_info={}&silent={}&"
      "client_type={}",
      c.channel_id, base::UrlEncode(GetReportInfo()), c.pullup_type == 2 ? 1 : 0, c.client_type);
  return LaunchMarketEx(url);
}

bool LaunchInstallAndNotice() {
  const GlobalConfig& c = GlobalConfig::Instance();
  return LaunchMarketEx(fmt::format(
      "tolvane://app/"
      "installAndNoticeDownloader?wmx_downloader_channel_id={}&pkgname={}&game_type={}&apk_channel="
      "{}&silent=1&client_type={}",
      c.channel_id, base::UrlEncode(c.app_id), c.app_type, base::UrlEncode(GetApkChannel()),
      c.client_type));
}

bool LaunchMarketEx(const std::string& url) {
  if (base::GetProcessIdByName(kStoreProgram) != 0) {
    // A store that is running but cannot take the message falls through to the start of a process,
    // so the URL is tried a second way.
    if (SendStoreLaunchMessage(url)) return true;
    TLOG("ipc pseudo protocol fail, protocol_string: {}", url);
  }
  base::OptionMap options = {{"from", "1002"}, {"pseudo-protocol", url}};
  if (GlobalConfig::Instance().pullup_type != 1) options["silent"] = "";
  const std::wstring store =
      base::ProductPaths::Instance().GetComponentPath(base::kComponentStore) + L"\\" +
      kStoreProgram;
  const uint32_t code = base::ShellExecuteWait(store, base::BuildOptionCommandLine(options), false,
                                               L"", base::SW_SHOWNORMAL);
  if (code == 0) return true;
  TLOG("execute store fail, error_code: {}, protocol_string: {}", code, url);
  return false;
}

std::wstring GetShortcutDisplayName() {
  static const std::map<int32_t, std::wstring> kNames = {{4, L"匣舟：小游戏盒子"}};
  const auto it = kNames.find(base::GetClientType());
  // Only client type 4 has a name of its own; any other gets the default.
  return it == kNames.end() ? kDefaultDisplayName : it->second;
}

void SaveLastLnk(const std::wstring& display_name) {
  // The name is stored without the .lnk ending.
  base::RegWriteString(base::HKEY_CURRENT_USER,
                       base::ProductPaths::Instance().GetEnvKey() + L"\\Values", L"LastLnk",
                       display_name);
}

bool CreateStoreShortcut(ShortcutCreator creator, int source) {
  base::ShortcutInfo info;
  info.arguments = base::BuildOptionCommandLine(
      {{"from", std::to_string(source)}, {"launch-proc-name", "TolvaneStore.exe"}});
  // The name for every source but 2, which replaces it below.
  info.link_file_path = std::wstring(kDefaultDisplayName) + L".lnk";
  info.target_path = base::ProductPaths::Instance().GetComponentDir(base::kComponentStore) + L"\\" +
                     kLauncherProgram;
  if (source == 2) {
    const std::wstring name = GetShortcutDisplayName();
    info.link_file_path = name + L".lnk";
    SaveLastLnk(name);
  }
  return creator(info, false);
}

}  // namespace installer
