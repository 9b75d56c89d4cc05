/*
 * Fills the environment record in two layers: facts gathered once per process are copied in first,
 * then the values that can change are read again and written over the copy. The first caller pays
 * for the slow probes, the graphics fetch among them, while concurrent callers wait for the same
 * result. The shared record is not written after that, so it is read without a lock. to_json then
 * turns a filled record into the JSON object.
 */
#include "report/env_info.h"

#include <mutex>
#include <thread>

#include "base/locale.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "base/user_settings.h"
#include "platform/file_times.h"
#include "platform/paths.h"
#include "report/drive_probes.h"
#include "report/graphic_info_detector.h"
#include "report/pelto_client.h"
#include "report/product_folders.h"
#include "report/system_probes.h"
#include "report/vt_driver.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

// The cast to unsigned char matters for UTF-8 text: bytes above 127 can be negative as char, and
// std::toupper is undefined for such values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The facts that cannot change while the program runs, gathered once.
void InitStaticEnvInfo(EnvInfo& m) {
  m.architecture = GetCpuArchitecture();
  m.cpu_core_number = static_cast<int32_t>(std::thread::hardware_concurrency());
  m.locale = base::WideToUtf8(base::GetLocaleName());
  m.physical_memory = GetPhysicalMemoryGib();
  m.system_version = GetOsVersion();
  // This is the free space of the chosen drive at the first call; later records repeat that figure
  // even when the drive has filled up since.
  m.max_disk_size = FindBestInstallDrive().free_bytes;
  CpuVendor vendor = kCpuVendorUnknown;
  GetCpuInfo(&vendor, &m.cpu_model);
  m.cpu_vendor = CpuVendorName(vendor);
  GraphicInfoDetector& graphics = GraphicInfoDetector::Instance();
  // Must come before GetFacts, which only copies what the detector holds at that moment. After a
  // failed probe the copy carries the cached values, or empty texts.
  graphics.FetchOpenglInfoAndWait();
  const GraphicInfoDetector::Facts facts = graphics.GetFacts();
  m.graphics_vendor = facts.vendor;
  m.graphics_model = facts.opengl_renderer;
  m.guid = ZorvicClient::ZorvicDeviceId();
}

const EnvInfo& StaticEnvInfo() {
  // Never destroyed: a request thread may still read it while the process exits.
  static EnvInfo* record = new EnvInfo;
  static std::once_flag once;
  // Callers that arrive during the gathering block here until it is complete, so none sees a
  // half-filled record. If the gathering throws, the flag stays unset and the next caller tries
  // again.
  std::call_once(once, [] { InitStaticEnvInfo(*record); });
  return *record;
}

VtDriverState& DriverState() {
  static VtDriverState* state = new VtDriverState;
  return *state;
}

int32_t VtState() {
  // The driver check is reached only on Windows 7, and there only when the processor reports
  // support as exactly 1; any other answer gives 0.
  if (!base::IsWindows7()) return GetVtEnabled();
  return GetCpuVtSupport() == 1 ? CheckVtByDriver(DriverState()) : 0;
}

// The install folder's creation time in seconds since 1970; 0 when it does not exist. Read
// without creating the folder.
uint64_t InstallTime() {
  const std::wstring folder = InstallFolder();
  const auto native = folder.empty() ? std::nullopt : platform::ToNative(folder);
  if (!native) return 0;
  const auto created = platform::FileCreationTime(*native);
  // Zero and negative times become 0 before the cast, since -1 would otherwise turn into
  // 18446744073709551615.
  return created && *created > 0 ? static_cast<uint64_t>(*created) : 0;
}

}  // namespace

void to_json(nlohmann::json& j, const EnvInfo& info) {
  // nlohmann::json makes an object of this list because each entry is a pair that starts with a
  // string; one entry of another shape would turn the whole value into an array.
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
  // Has to stay the first step: it replaces the whole record, so a field set earlier would be
  // lost.
  info = StaticEnvInfo();
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  info.nuvo_version = base::WideToUtf8(paths.GetVersion(base::kComponentBox));
  info.tolvane_version = base::WideToUtf8(paths.GetVersion(base::kComponentStore));
  info.client_type = base::GetClientType();
  info.oem_type = 0;
  DetectHypervisor();
  info.hyperv_state = HypervisorState();
  info.image_version = base::WideToUtf8(paths.GetVersion(base::kComponentImage));
  info.main_version = base::WideToUtf8(paths.GetMainVersion());
  info.media_channel = std::to_string(static_cast<uint32_t>(paths.GetChannelId()));
  info.vt_state = VtState();
  info.login_openid.clear();
  info.login_type.clear();
  info.pelto = GetPeltoId();
  info.region = Upper(base::WideToUtf8(base::GetLocaleCountry()));
  info.is_auto_pre_download = static_cast<int32_t>(base::GetPreDownloadSwitch());
  info.is_open_market = base::GetProcessIdByName(L"TolvaneStore.exe") != 0 ? 1 : 0;
  info.wmx_install_time = InstallTime();
  info.wmx_open_time = base::GetAppStoreLaunchTime();
  return info;
}

}  // namespace report
