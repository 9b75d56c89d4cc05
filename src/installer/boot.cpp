/*
 * Brings the process up in a fixed order and takes it down again. Initialize fills GlobalConfig
 * early because the self-update and single-instance decisions read it, and may end the start-up at
 * either one by returning false. Shutdown releases what start-up acquired, with the log closed
 * last. Both take the firewall rules from one function, so the names added are the names removed.
 */
#include "installer/boot.h"

#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "base/firewall_rule.h"
#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/sqlite_database.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "installer/global_config.h"
#include "installer/install_exit_code.h"
#include "installer/outgoing_messages.h"
#include "installer/self_update.h"
#include "ipc/ipc_manager.h"
#include "platform/com.h"
#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/processor.h"
#include "platform/resources.h"
#include "platform/system.h"
#include "report/report_events.h"
#include "report/report_params.h"
#include "report/reporter.h"
#include "report/system_probes.h"
#include "zorvic/zorvic_client.h"

namespace installer {

namespace {

constexpr const char* kProgramName = "TolvaneInstaller.exe";
constexpr const wchar_t* kFirewallRuleName = L"Tolvane Installer";
constexpr int kSkinResourceId = 102;
constexpr const wchar_t* kSkinResourceType = L"ZIPRES";

// The firewall rules this program keeps while it runs: rule name to application path.
std::map<std::wstring, std::wstring> FirewallRules() {
  // Maps the rule to the path of the running program itself.
  return {{kFirewallRuleName, platform::ModuleFileName()}};
}

void PrepareWindowKit(const StartupHooks& hooks) {
  if (!hooks.prepare_window_kit) return;
  uint32_t error = 0;
  // Each lookup depends on the one before it, so a missing skin leaves bytes null and size 0. The
  // hook is called even then, because it also receives the resource folder.
  const auto skin = platform::FindResource(kSkinResourceId, kSkinResourceType, &error);
  const void* bytes = skin ? platform::LoadResource(skin) : nullptr;
  const size_t size = bytes ? platform::SizeofResource(skin) : 0;
  hooks.prepare_window_kit(base::GetModuleDirectory() + L"\\", size ? bytes : nullptr, size);
}

void AnotherInstallerRunning(const StartupHooks& hooks) {
  GlobalConfig& config = GlobalConfig::Instance();
  config.exit_code = kExitAnotherInstaller;
  // Install mode 2 shows neither the box nor the other installer's window; the exit code and the
  // error report apply in every mode.
  if (config.install_mode != 2) {
    if (hooks.show_message_box) {
      hooks.show_message_box("quit_install_card", "none_card", L"下载提示",
                             L"检测到有另一安装进程运行中。", L"确认", L"");
    }
    if (hooks.show_window_of_class) hooks.show_window_of_class(L"tolvane_install");
  }
  base::ReportParams params;
  report::ReportInstallError(params);
}

}  // namespace

bool Initialize(const StartupHooks& hooks) {
  // Append mode keeps the entries of earlier runs. The log opens first so that the steps below can
  // write to it.
  base::Logger::Instance().Open("tolvane_install", std::ios::app);
  TLOG("[cmd]: {}", platform::ProcessCommandLine());

  base::ProductPaths::Instance().Init(L"Tolvane");
  // The configuration store enciphers its protected payloads under the machine id.
  base::SetCipherKeySource([] { return ZorvicClient::ZorvicDeviceId(); });
  GlobalConfig& config = GlobalConfig::Instance();
  // Must follow the key source above, since protected payloads are enciphered under that key, and
  // precede the steps below that read config.
  config.Init();

  for (const auto& [name, path] : FirewallRules()) base::AddFirewallAllowRule(name, path);

  param::InitParams();

  if (!config.disable_self_update && IsNeedSelfUpdate()) {
    report::ReportSelfUpdate(0, true);
    // The relaunch is tried only after a successful update. When both succeed this process gives
    // way to the new one; when either fails, the failure is reported and the current program
    // carries on.
    if (Update() && RelaunchInstaller()) {
      report::ReportSelfUpdate(1, true);
      TLOG("self update, exit...");
      return false;
    }
    report::ReportSelfUpdate(1, false);
  }

  if (hooks.install_exception_handler) hooks.install_exception_handler();
  PrepareWindowKit(hooks);

  // A failure is logged but does not end the start-up.
  if (!platform::Succeeded(platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED))) {
    TLOG("fatal: CoInitializeEx fail");
  }

  ipc::IpcManager::Instance().Init(static_cast<ipc::ClientType>(OwnClientType()));

  // With the client already installed no mutex is taken, and so no other installer is looked for.
  if (!config.IsClientInstalled()) {
    const bool another_installer_runs = CreateSingleInstanceMutex(
        config.channel_id, config.install_action, base::IsProcessElevated());
    if (another_installer_runs) {
      AnotherInstallerRunning(hooks);
      return false;
    }
  }

  // Comes after the single-instance test, so that a process turned away there does not delete a
  // folder the other installer may be using.
  RemoveInstallResources();
  return true;
}

void Shutdown() {
  static std::once_flag once;
  // A second call does nothing, and a call made while the first is running waits for it to finish.
  std::call_once(once, [] {
    ipc::IpcManager::Instance().Uninit();
    platform::CoUninitialize();
    for (const auto& [name, path] : FirewallRules()) base::RemoveFirewallRule(name);
    // Stops the upload scheduler, which waits for the queued and deferred reports.
    report::Reporter::Instance().Stop();
    // Closed last, so the log stays open during the steps above.
    base::Logger::Instance().Close();
  });
}

void SaveSvid(const std::string& machine_id) {
  const std::wstring id = base::Utf8ToWide(machine_id);
  const std::wstring key = base::ProductPaths::Instance().GetEnvKey();
  // Writing to HKLM normally needs elevation; the HKCU write is made whatever the first one
  // returned.
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"svid", id);
  base::RegWriteString(base::HKEY_CURRENT_USER, key, L"svid", id);
}

void ReportEnvStatus(const std::string& source) {
  // Never destroyed: the detached env-status thread may still read it while the process exits.
  static const std::string* const base_board_vendor = new std::string(report::GetBaseBoardVendor());
  // Runs before HypervisorState is read for the report below.
  report::DetectHypervisor();
  base::ReportParams params;
  params["source"] = source;
  params["hyperv_state"] = std::to_string(report::HypervisorState());
  params["vt_state"] =
      platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED) ? "1" : "0";
  params["vt_support"] = std::to_string(report::GetCpuVtSupport());
  params["ept_state"] =
      platform::IsProcessorFeaturePresent(platform::PF_SECOND_LEVEL_ADDRESS_TRANSLATION) ? "1"
                                                                                         : "0";
  params["base_board_vendor"] = *base_board_vendor;
  report::Reporter::Instance().Report("env_status", params);
}

void EnvStatusThreadProc() { ReportEnvStatus(kProgramName); }

bool CreateSingleInstanceMutex(uint64_t channel_id, int install_action, bool elevated) {
  // Channel 7 gives "TolvaneInstaller.exe-7". Download-only runs of different channels therefore
  // use different names and can run side by side.
  const std::string per_channel = fmt::format("{}-{}", kProgramName, channel_id);
  if (install_action == 1) return base::CheckAndCreateMutex(per_channel, elevated);
  // Passes true whatever `elevated` says, so the exclusion does not depend on the rights of this
  // process.
  return base::CheckAndCreateMutex(kProgramName, true);
}

void RemoveInstallResources() {
  const std::wstring folder =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources);
  if (auto native = platform::ToNative(folder)) {
    std::error_code ec;
    // The error_code overload reports file system errors without throwing, and a folder that does
    // not exist is no error to it.
    std::filesystem::remove_all(*native, ec);
  }
}

}  // namespace installer
