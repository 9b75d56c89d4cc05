#include "report/env_info.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "base/text.h"
#include "base/user_settings.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

// "zh_CN.UTF-8" -> {"zh-CN", "CN"}; empty texts when the environment names no usable locale.
std::pair<std::string, std::string> UserLocale() {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string text = value;
    text = text.substr(0, text.find_first_of(".@"));
    if (text == "C" || text == "POSIX") return {};
    const auto underscore = text.find('_');
    if (underscore == std::string::npos) return {text, ""};
    std::string region = text.substr(underscore + 1);
    for (char& c : region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {text.substr(0, underscore) + "-" + region, region};
  }
  return {};
}

// The facts of the machine, which do not change while the program runs.
const EnvInfo& MachinePart() {
  static const EnvInfo machine = [] {
    EnvInfo m;
    m.architecture = sizeof(void*) == 8 ? "x64" : "x86";
    m.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
    const platform::OsVersion os = platform::GetOsVersion();
    m.system_version =
        std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build);
    for (const auto& drive : platform::Drives()) {
      if (const auto space = platform::GetDriveSpace(drive.letter)) {
        m.max_disk_size = std::max(m.max_disk_size, space->total);
      }
    }
    m.guid = ZorvicClient::ZorvicDeviceId();
    m.locale = UserLocale().first;
    return m;
  }();
  return machine;
}

uint64_t FolderTime(const std::wstring& folder) {
  const auto native = platform::ToNative(folder);
  if (!native) return 0;
  std::error_code ec;
  const auto time = std::filesystem::last_write_time(*native, ec);
  if (ec) return 0;
  const auto since_epoch = std::chrono::file_clock::to_sys(time).time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}

}  // namespace

void to_json(nlohmann::json& j, const EnvInfo& info) {
  j = nlohmann::json{
      {"client_type", info.client_type},
      {"oem_type", info.oem_type},
      {"cpu_core_number", info.cpu_core_number},
      {"physical_memory", info.physical_memory},
      {"is_auto_pre_download", info.is_auto_pre_download},
      {"is_open_market", info.is_open_market},
      {"vt_state", info.vt_state},
      {"hyperv_state", info.hyperv_state},
      {"nuvo_version", info.nuvo_version},
      {"tolvane_version", info.tolvane_version},
      {"architecture", info.architecture},
      {"cpu_vendor", info.cpu_vendor},
      {"cpu_model", info.cpu_model},
      {"graphics_model", info.graphics_model},
      {"graphics_vendor", info.graphics_vendor},
      {"guid", info.guid},
      {"image_version", info.image_version},
      {"locale", info.locale},
      {"login_openid", info.login_openid},
      {"login_type", info.login_type},
      {"main_version", info.main_version},
      {"media_channel", info.media_channel},
      {"pelto", info.pelto},
      {"region", info.region},
      {"system_version", info.system_version},
      {"max_disk_size", info.max_disk_size},
      {"wmx_install_time", info.wmx_install_time},
      {"wmx_open_time", info.wmx_open_time},
  };
}

EnvInfo& CollectEnvInfo(EnvInfo& info) {
  info = MachinePart();
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  info.client_type = base::GetClientType();
  info.nuvo_version = base::WideToUtf8(paths.GetVersion(base::kComponentBox));
  info.tolvane_version = base::WideToUtf8(paths.GetVersion(base::kComponentStore));
  info.image_version = base::WideToUtf8(paths.GetVersion(base::kComponentImage));
  info.main_version = base::WideToUtf8(paths.GetMainVersion());
  info.media_channel = std::to_string(paths.GetChannelId());
  info.region = UserLocale().second;
  info.is_auto_pre_download = static_cast<int32_t>(base::GetPreDownloadSwitch());
  info.wmx_install_time = FolderTime(paths.GetInstallPath());
  info.wmx_open_time = base::GetAppStoreLaunchTime();
  return info;
}

}  // namespace report
