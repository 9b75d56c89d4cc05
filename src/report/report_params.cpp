/*
 * Gathers what the installer's reports need and hands it to the telemetry client in a fixed order.
 * InitParams builds the configuration, the common values and the getters as local objects, creates
 * the report facade, starts the client, passes it the values and only then lets deferred reports
 * through. The slower machine probes run on a detached thread, which leaves its virtualisation
 * results in the registry.
 */
#include "report/report_params.h"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/locale.h"
#include "base/logger.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/system_info.h"
#include "report/graphic_info_detector.h"
#include "report/opengl_demo.h"
#include "report/pelto_client.h"
#include "report/power_status.h"
#include "report/report_limits.h"
#include "report/reporter.h"
#include "report/system_probes.h"
#include "report/vt_driver.h"
#include "zorvic/zorvic_client.h"

namespace param {

namespace {

constexpr auto kProbeDelay = std::chrono::milliseconds(500);
constexpr const wchar_t* kBiosKey = L"HARDWARE\\DESCRIPTION\\System\\BIOS";

const std::wstring& ProductKey() { return base::ProductPaths::Instance().product_key(); }

// One GUID is made at the first call and kept, so a repeated InitCommonParams reports the same
// session.
const std::string& SessionId() {
  // Never destroyed: reports may read it while the process exits.
  static const std::string& id = *new std::string(base::NewGuidString());
  return id;
}

// The id the other programs of the product read as the installer's machine id.
void SaveSvid(const std::string& machine_id) {
  const std::wstring key = base::ProductPaths::Instance().GetEnvKey();
  const std::wstring id = base::Utf8ToWide(machine_id);
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"svid", id);
  base::RegWriteString(base::HKEY_CURRENT_USER, key, L"svid", id);
}

// Counts over all processor groups. The fallback, for a count of 0, sees only the caller's group
// on Windows: with 128 logical processors in two groups of 64 it would give 64.
uint32_t LogicalProcessorCount() {
  const uint32_t active = platform::GetActiveProcessorCount(platform::ALL_PROCESSOR_GROUPS);
  if (active != 0) return active;
  platform::SystemInfo info;
  platform::GetSystemInfo(&info);
  return info.number_of_processors;
}

}  // namespace

void InitZorvicConfig(Zorvic::ZorvicConfig& config) {
  config.app_key = kAppKey;
  config.enable_debug = base::RegReadQword(base::HKEY_LOCAL_MACHINE, ProductKey(),
                                           L"DEV_enable_zorvic_debug", 0) == 1;
  config.db_path =
      base::WideToUtf8(base::ProductPaths::Instance().GetAppDataDir(base::AppDataFolder::kDb));
}

void InitCommonParams(base::ReportParams& params) {
  params["architecture"] = report::GetCpuArchitecture();
  params["biz_id"] = "Tolvane";
  params["cpu_core_number"] = std::to_string(std::thread::hardware_concurrency());
  params["logic_cpu_core_number"] = std::to_string(LogicalProcessorCount());
  params["windows_manufacturer"] = base::WideToUtf8(
      base::RegReadString(base::HKEY_LOCAL_MACHINE, kBiosKey, L"SystemManufacturer", L""));
  params["guid"] = ZorvicClient::ZorvicDeviceId();
  // Must follow the line that sets guid: operator[] on a missing key would insert an empty text,
  // which would then be saved.
  SaveSvid(params["guid"]);
  params["locale"] = base::WideToUtf8(base::GetLocaleName());
  params["system_type"] = "windows";
  params["system_version"] = report::GetOsVersion();
  params["physical_memory"] = std::to_string(report::GetPhysicalMemoryGib());
  params["session_id"] = SessionId();
  params["install_source"] = base::WideToUtf8(
      base::RegReadString(base::HKEY_LOCAL_MACHINE, ProductKey(), L"InstallSource", L""));
  report::CpuVendor vendor = report::kCpuVendorUnknown;
  std::string brand;
  report::GetCpuInfo(&vendor, &brand);
  params["cpu_vendor"] = report::CpuVendorName(vendor);
  params["cpu_model"] = brand;
  report::PowerStatus power;
  report::GetPowerStatus(power);
  params["laptop"] = power.has_battery ? "1" : "0";
  params["ac_status"] = std::to_string(power.ac_line_status);
  params["power_strategy"] = std::to_string(power.strategy);
  params["opengl_demo_enable"] = std::to_string(report::GetOpenglDemoResult());
  // Runs last because the budget covers the sum: three values of 4 KiB each pass the single cap,
  // yet their 12 KiB exceed the 8 KiB allowed together.
  report::FitReportParams(params, report::kCommonValueLimit, report::kCommonParamsBudget);
}

void InitParams() {
  Zorvic::ZorvicConfig config;
  InitZorvicConfig(config);
  base::ReportParams common;
  InitCommonParams(common);
  ParamGetterMap getters;
  InitVolatileParams(getters);
  // The first use installs the report sink, so it comes before InitSDK: events the foundation
  // raises from here on reach the facade.
  report::Reporter& reporter = report::Reporter::Instance();
  ZorvicClient::InitSDK(config);
  ZorvicClient::set_common_params(common);
  ZorvicClient::set_common_param_getters(getters);
  // Must follow the two set calls. It wakes the worker, and a deferred report sent earlier would
  // go out without the common parameters and getters.
  reporter.OnClientReady();

  static std::once_flag probe_once;
  std::call_once(probe_once, [] {
    // Caught inside the callable, so a failed start still counts as done; an escaping exception
    // would reach InitParams' caller and leave the flag unset.
    try {
      std::thread(&EnvProbeThreadProc).detach();
    } catch (const std::system_error& e) {
      TLOG("env probe thread not started: {}", e.what());
    }
  });
}

void EnvProbeThreadProc() { ProbeVirtualizationAndGraphics(); }

void ProbeVirtualizationAndGraphics() {
  std::this_thread::sleep_until(std::chrono::steady_clock::now() + kProbeDelay);
  (void)report::GetPeltoId();
  if (!base::IsWindows7()) {
    report::DetectHypervisor();
    const int32_t hypervisor = report::HypervisorState();
    // -1 writes nothing, so the registry keeps what an earlier run stored.
    if (hypervisor != -1) {
      base::RegWriteQword(base::HKEY_LOCAL_MACHINE, ProductKey(), L"HyperVState",
                          static_cast<uint64_t>(static_cast<int64_t>(hypervisor)));
    }
    const int32_t vt = report::GetVtEnabled();
    if (vt != -1) report::SaveVtState(vt);
  }
  // Outside the version test, so Windows 7 gets this probe too.
  report::GraphicInfoDetector::Instance().FetchOpenglInfo();
}

}  // namespace param
