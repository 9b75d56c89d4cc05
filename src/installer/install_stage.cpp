// The install stage: the folders recorded in the registry, the archive codec written out, each
// component extracted and set up, then the product's registry values, uninstall entry, URL
// protocol, auto-start switches and OEM counter.
#include <filesystem>
#include <map>

#include "base/child_command_line.h"
#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "base/url_protocol.h"
#include "installer/archive_codec.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "installer/install_exit_code.h"
#include "installer/install_timing.h"
#include "platform/archive_kit.h"
#include "platform/paths.h"

namespace installer {

namespace {

// Counts the first try too, so a component gets two repeats at the most.
constexpr int kUnzipAttempts = 3;
// Windows lists installed programs from the subkeys of this key; the entry name is appended to it.
constexpr const wchar_t* kUninstallKey =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const wchar_t* kPublisher = L"澜屿智联科技有限公司";

const std::wstring& ProductKey() { return base::ProductPaths::Instance().product_key(); }

// Each source of an install counts once in the OEM counter, and only once per process.
class OemSourceFlags {
 public:
  static OemSourceFlags& Instance() {
    static OemSourceFlags flags;
    return flags;
  }
  // Only the first call in a process gets past done_, even when its source is unknown. Each source
  // owns one bit, so the counter is a set of bits and not a sum.
  void Update(const std::string& source) {
    if (done_) return;
    done_ = true;
    const auto it = flags_.find(source);
    if (it == flags_.end()) return;
    const uint64_t counter =
        base::RegReadQword(base::HKEY_LOCAL_MACHINE, ProductKey(), L"OemCounter", 0);
    // Skips the write when the bit is already set: with a stored 5, source 1 gives 5 again and
    // nothing is written, while a stored 4 becomes 5.
    if ((counter | it->second) == counter) return;
    base::RegWriteQword(base::HKEY_LOCAL_MACHINE, ProductKey(), L"OemCounter",
                        counter | it->second);
  }

 private:
  const std::map<std::string, uint64_t> flags_ = {
      {"wmx", 1}, {"qendo", 2}, {"drubo", 4}, {"zuvova", 8}};
  bool done_ = false;
};

// Uses the error_code form, so a locked file gives false instead of an exception. A path that does
// not exist counts as removed.
bool RemoveTree(const std::wstring& path) {
  const auto native = platform::ToNative(path);
  if (!native) return false;
  std::error_code ec;
  std::filesystem::remove_all(*native, ec);
  return !ec;
}

}  // namespace

// Runs the steps in a fixed order: the codec must be on disk before InstallComps can extract. A
// failure up to SetPostRegistry ends the stage through BadExit; the steps after it return nothing
// and cannot fail the stage.
int Install::InstallStage() {
  NotifyBeginInstall();
  if (!RequestCompInfo()) return BadExit("request compinfo fail");
  if (!SetPreRegistry()) return BadExit("set pre registery fail");
  TLOG("set pre registery success");
  if (!ReleaseUnzipTool()) return BadExit("release 7za fail");
  if (!InstallComps()) return BadExit("install comps fail");
  TLOG("install comps success");
  if (!SetPostRegistry()) return BadExit("set post registery fail");
  TLOG("set post registery success");
  WriteUninstallEntry();
  WriteAutoStartSwitches();
  GlobalConfig& config = GlobalConfig::Instance();
  // The cached answer is dropped only here, after the components and registry values are in place,
  // so a stage that failed earlier leaves the row alone.
  if (list_from_oem_cache_) oem_table_.Remove(oem::ClientUpdateInfoKey(config.channel_id));
  OemSourceFlags::Instance().Update("wmx");
  NotifyInstalled();
  return 0;
}

bool Install::SetPreRegistry() {
  GlobalConfig& config = GlobalConfig::Instance();
  // Remember has to come before the writes, because afterwards the old values are gone.
  registry_undo_.Remember(base::HKEY_LOCAL_MACHINE, ProductKey(), L"InstallPath");
  registry_undo_.Remember(base::HKEY_LOCAL_MACHINE, ProductKey(), L"TolvaneData");
  // The second value is written only when the first one succeeded; either failure gives the same
  // exit code.
  if (base::RegWriteString(base::HKEY_LOCAL_MACHINE, ProductKey(), L"InstallPath",
                           config.install_dir) &&
      base::RegWriteString(base::HKEY_LOCAL_MACHINE, ProductKey(), L"TolvaneData",
                           config.data_dir)) {
    return true;
  }
  config.exit_code = kExitRegistryFailed;
  return false;
}

// Writes the codec from the program's resources to unzip_tool_path_, the path UnzipComponent loads
// it from. A failed write records the native code and the file name for the error report; a
// successful one still waits for the file to appear.
bool Install::ReleaseUnzipTool() {
  GlobalConfig& config = GlobalConfig::Instance();
  const uint32_t code =
      base::WriteResourceToFile(kArchiveCodecResourceId, unzip_tool_path_, L"CUSTOM");
  if (code != 0) {
    TLOG("ReleaseRC false, file path: {}, native code: {}", "7za.dll", code);
    config.exit_code = kExitUnzipToolNotWritten;
    config.detail_code_0 = static_cast<int32_t>(code);
    config.error_message = std::string("7za.dll");
    return false;
  }
  return WaitForFileLanded({unzip_tool_path_});
}

bool Install::InstallComps() {
  GlobalConfig& config = GlobalConfig::Instance();
  for (size_t i = 0; i < components_.size(); ++i) {
    const data::Component& component = components_[i];
    // Stays set when a step below returns false, so the config still names the component that
    // failed. It is cleared only after the whole loop.
    config.current_component = component.name;
    const std::wstring folder =
        config.data_dir + L"\\Component\\" + base::Utf8ToWide(component.name);
    NotifyInstalling(i, component.type);
    TLOG("start install {}", component.name);
    // An install-only run finds archives an earlier run fetched; none is set up unchecked.
    if (std::string md5;
        !verified_archives_.count(component.name) && !CheckArchiveMd5(component, &md5)) {
      TLOG("compare md5 fail, local md5 {}, expect md5 {}", md5, component.md5);
      return false;
    }
    if (!UnzipComponent(component, folder)) return false;
    TLOG("extract file success");
    // The order matters: setup starts only once the expected files have been found.
    if (!WaitForComponentFiles(component, folder) || !ExecuteSetup(folder)) return false;
    TLOG("execute setup success");
    // The archive is deleted only after its setup succeeded. A failed delete is ignored, since the
    // component is already installed.
    if (config.install_ui == 1) {
      if (const auto native = platform::ToNative(ArchivePath(component))) {
        std::error_code ec;
        std::filesystem::remove(*native, ec);
      }
    }
    TLOG("install success {}", component.name);
  }
  config.current_component = std::string();
  return true;
}

// Extracts the archive into an emptied folder, trying again after an ArchiveError; other
// exceptions pass to the caller. When all tries fail, the config keeps the code of the last one.
bool Install::UnzipComponent(const data::Component& component, const std::wstring& folder) {
  GlobalConfig& config = GlobalConfig::Instance();
  bool failed_before = false;
  for (int attempt = 0; attempt < kUnzipAttempts; ++attempt) {
    // Clears what an earlier install or a half-finished try left behind, so old and new files do
    // not mix. The result is not checked; extraction goes ahead either way.
    RemoveTree(folder);
    try {
      // The library is declared before the extractor that uses it, so it is destroyed after it.
      // Both are built anew for each try.
      const platform::ArchiveLibrary library(unzip_tool_path_, kArchiveCodecSha256);
      const platform::ArchiveExtractor extractor(library);
      extractor.Extract(ArchivePath(component), folder);
      // Takes back the error a failed try recorded. If try 1 fails and try 2 works, exit_code goes
      // from kExitExtractFailed to kExitSuccess; without this the run would finish with a stale
      // error. A first-try success leaves the codes untouched.
      if (failed_before) {
        config.exit_code = kExitSuccess;
        config.detail_code_0 = 0;
      }
      return true;
    } catch (const platform::ArchiveError& e) {
      config.exit_code = kExitExtractFailed;
      config.detail_code_0 = e.code();
      TLOG("extract file fail, error code: {}, error message: {}", e.code(), e.what());
      failed_before = true;
    }
  }
  return false;
}

// Only the store component has a list of files to wait for; other types pass at once.
bool Install::WaitForComponentFiles(const data::Component& component, const std::wstring& folder) {
  if (component.type != base::kComponentStore) return true;
  return WaitForFileLanded({folder + L"\\TolvaneLauncher.exe", folder + L"\\Uninstall.exe",
                            folder + L"\\resources/icon/apk.ico"});
}

// Runs the component's own Setup.exe and waits for it, within the time limit. Setup is told to
// make no links of its own. Only a result of 0 counts as success.
bool Install::ExecuteSetup(const std::wstring& folder) {
  GlobalConfig& config = GlobalConfig::Instance();
  base::OptionMap options = {
      {"install", "1"}, {"no-create-desktop-link", "1"}, {"no-create-start-menu-link", "1"}};
  // The option is added only when auto-start is off; otherwise it is absent altogether, not
  // present with another value.
  if (config.auto_start_market == 0) options["no-create-service"] = "";
  const std::wstring command_line = base::BuildOptionCommandLine(options);
  // A setup that never ends must not hold the installer for ever.
  const auto timeout =
      std::chrono::duration_cast<std::chrono::milliseconds>(CurrentInstallTiming().setup_timeout);
  // The call takes a plain number of milliseconds, hence the cast above: the default 1800 s is
  // passed as 1800000.
  const uint32_t code = base::ShellExecuteWaitBounded(folder + L"\\Setup.exe", command_line, L"",
                                                      base::SW_SHOWNORMAL, timeout.count());
  if (code == 0) return true;
  config.exit_code = kExitSetupFailed;
  // The field is signed, so a code above 2147483647 shows as negative: 0xC0000005 becomes
  // -1073741819.
  config.detail_code_0 = static_cast<int32_t>(code);
  TLOG("execute setup fail, code: {}", code);
  return false;
}

bool Install::SetPostRegistry() {
  GlobalConfig& config = GlobalConfig::Instance();
  registry_undo_.Remember(base::HKEY_LOCAL_MACHINE, ProductKey(), L"ClientType");
  registry_undo_.Remember(base::HKEY_CURRENT_USER, ProductKey(), L"ClientType");
  // With no configured type (-1), the component list decides: box and image together give 0, any
  // other mix gives 1. A list with the store and box but no image therefore gives 1.
  if (config.client_type == -1) {
    bool box = false, image = false;
    for (const auto& c : components_) {
      box = box || c.type == base::kComponentBox;
      image = image || c.type == base::kComponentImage;
    }
    base::SetClientType(box && image ? 0 : 1);
  } else if (base::GetClientType() == -1) {
    // A configured type is applied only while GetClientType returns -1, so it does not replace one
    // that is already there.
    base::SetClientType(config.client_type);
  }
  registry_undo_.Remember(base::HKEY_LOCAL_MACHINE, ProductKey(), L"ExperimentId");
  base::ProductPaths::Instance().SetExperimentId(config.exp_id);
  registry_undo_.Remember(base::HKEY_LOCAL_MACHINE, ProductKey(), L"Version");
  // Only this write decides the result; the client type and experiment id are set without a check.
  if (base::RegWriteString(base::HKEY_LOCAL_MACHINE, ProductKey(), L"Version",
                           base::Utf8ToWide(config.tolvane_main_version))) {
    return true;
  }
  config.exit_code = kExitRegistryFailed;
  return false;
}

namespace {

// Writes the five values under the entry's own subkey and returns true only if all of them were
// written.
bool WriteUninstallRegistryValues(const std::wstring& entry, const std::wstring& uninstall_string,
                                  const std::wstring& display_icon,
                                  const std::wstring& display_name,
                                  const std::wstring& display_version,
                                  const std::wstring& publisher) {
  const std::wstring key = std::wstring(kUninstallKey) + entry;
  // Holds pointers to the parameters to avoid copying the strings; they stay valid for the length
  // of this call.
  const std::pair<const wchar_t*, const std::wstring*> values[] = {
      {L"DisplayIcon", &display_icon},         {L"DisplayName", &display_name},
      {L"DisplayVersion", &display_version},   {L"Publisher", &publisher},
      {L"UninstallString", &uninstall_string},
  };
  bool all = true;
  for (const auto& [name, data] : values) {
    // The write stands left of the && so that it runs even after an earlier one failed.
    all = base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, name, *data) && all;
  }
  return all;
}

}  // namespace

// The uninstaller's path serves both as the command and as the icon source. The result is dropped,
// so a missing entry does not fail the install.
void Install::WriteUninstallEntry() {
  const std::wstring store = base::ProductPaths::Instance().GetComponentDir(base::kComponentStore);
  const std::wstring uninstaller = store + L"\\Uninstall.exe";
  WriteUninstallRegistryValues(L"Tolvane", uninstaller, uninstaller, L"澜屿匣舟",
                               base::Utf8ToWide(GlobalConfig::Instance().tolvane_main_version),
                               kPublisher);
  base::RegisterUrlProtocol(L"Tolvane", L"Tolvane class", store + L"\\TolvaneLauncher.exe");
}

void Install::WriteAutoStartSwitches() {
  // Any nonzero setting is stored as 1, and both switches get the same value.
  const uint64_t v = GlobalConfig::Instance().auto_start_market != 0 ? 1 : 0;
  const std::wstring key = base::ProductPaths::Instance().GetStoreSettingsKey();
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, L"TolvaneAutoStartSwitch", v);
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, L"AppStoreAutoStartSwitch", v);
}

}  // namespace installer
