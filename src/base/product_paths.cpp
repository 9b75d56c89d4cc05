/*
 * Works out the registry keys, folders and versions of the product and its components. Init
 * derives the base strings from the product word, and the getters build on them, reading registry
 * values anew on each call with a default to fall back on. The folder getters pass their path
 * through EnsureDirectory before returning it, so asking for a path touches the disk. Init takes
 * no lock and must finish before other threads use the object.
 */
#include "base/product_paths.h"

#include <fmt/xchar.h>

#include <filesystem>

#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/paths.h"

namespace base {

namespace {

// Indexed by component type, in step with kSubKeys. Both tables need eight entries, since
// ValidType admits 0 to 7, and the two names of a type may differ: type 1 has the folder
// "Application" but the subkey "Tolvane".
constexpr const wchar_t* kFolderNames[] = {L"Data",     L"Application",  L"TolvaneBox",
                                           L"Image",    L"JnpeRuntime",  L"VXGamer",
                                           L"XJApplet", L"PandrelLaunch"};
constexpr const wchar_t* kSubKeys[] = {L"Other",    L"Tolvane",         L"TolvaneBox",
                                       L"Image",    L"JnpeRuntime",     L"VxGamer",
                                       L"XJApplet", L"CorvalentRuntime"};
// Indexed by AppDataFolder below the product's roaming folder: ".." leads to the company folder
// and "." to the product folder itself. GetAppDataDir's upper bound of 9 must follow the size of
// this table.
constexpr const wchar_t* kAppDataFolders[] = {
    L"..",   L".",         L"apps",        L"config", L"db", L"offline-page", L"web-engine-cache",
    L"jnpe", L"resources", L"context_menu"};
// Indexed by TempFolder. The empty first entry yields the "Tolvane" temp folder itself, with a
// trailing separator. GetTempDir's bound of 6 must follow the size of this table.
constexpr const wchar_t* kTempFolders[] = {L"",          L"resources\\tips", L"install-resources",
                                           L"mode-maps", L"cache",           L"boot-animation",
                                           L"caton"};

constexpr const wchar_t* kDefaultVersion = L"1.0.0.0";
constexpr const wchar_t* kDefaultDataPath = L"C:\\TolvaneData";

bool ValidType(int type) { return type >= 0 && type <= 7; }

std::wstring ProgramFiles() {
  return GetFolderPath(CSIDL_PROGRAM_FILES).value_or(L"C:\\Program Files");
}

bool Exists(const std::wstring& path) {
  auto native = platform::ToNative(path);
  // With an error code the check does not throw; a path that cannot be converted or examined
  // counts as missing.
  std::error_code ec;
  return native && std::filesystem::exists(*native, ec);
}

}  // namespace

const wchar_t* ComponentFolderName(int type) { return ValidType(type) ? kFolderNames[type] : L""; }
const wchar_t* ComponentRegistrySubKey(int type) { return ValidType(type) ? kSubKeys[type] : L""; }

ProductPaths& ProductPaths::Instance() {
  // Never destroyed: detached threads may still ask for paths while the process exits.
  static ProductPaths& instance = *new ProductPaths;
  return instance;
}

// For the word "Tolvane" the product key becomes "SOFTWARE\Quorvel\Tolvane" and the install
// default ends in "\Quorvel\Tolvane". The box key ignores the word and lies outside the company's
// key.
void ProductPaths::Init(const std::wstring& product_word) {
  product_word_ = product_word;
  box_key_ = fmt::format(L"{}\\{}", L"SOFTWARE", L"TolvaneBox");
  const std::wstring company_product = fmt::format(L"{}\\{}", L"Quorvel", product_word);
  product_key_ = fmt::format(L"{}\\{}", L"SOFTWARE", company_product);
  default_install_path_ = fmt::format(L"{}\\{}", ProgramFiles(), company_product);
  const std::wstring appdata = GetFolderPath(CSIDL_APPDATA).value_or(L"C:\\Program Files\\Appdata");
  roaming_data_path_ = fmt::format(L"{}\\{}", appdata, company_product);
}

std::wstring ProductPaths::GetRegistryKey(int type) const {
  // An unknown type falls back to the product key instead of an empty one, so callers always get a
  // usable key path.
  if (type == kComponentOther || !ValidType(type)) return product_key_;
  if (type == kComponentBox) return box_key_;
  return product_key_ + L"\\" + kSubKeys[type];
}

std::wstring ProductPaths::GetEnvKey() const { return product_key_ + L"\\Env"; }

std::wstring ProductPaths::GetStoreSettingsKey() const {
  return product_key_ + L"\\Settings\\TolvaneStore";
}

std::wstring ProductPaths::GetInstallPath() const {
  std::wstring path =
      RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"InstallPath", default_install_path_);
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetDataPath() const {
  std::wstring path =
      RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"TolvaneData", kDefaultDataPath);
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetDataAppDir() const {
  std::wstring path =
      RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"TolvaneData", kDefaultDataPath) + L"\\app";
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetComponentDir(int type) const {
  if (!ValidType(type)) return {};
  // The box component is placed directly under Program Files, so a changed InstallPath does not
  // move it.
  std::wstring base = type == kComponentBox ? ProgramFiles() : GetInstallPath();
  std::wstring path = base + L"\\" + kFolderNames[type];
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetComponentPath(int type) const {
  std::wstring path;
  switch (type) {
    case kComponentStore:
    case kComponentJnpeRuntime:
    case kComponentXJApplet: {
      const std::wstring version = GetVersion(type);
      path = GetComponentDir(type) + L"\\" + version;
      break;
    }
    case kComponentBox:
    case kComponentImage:
    case kComponentVxGamer:
    case kComponentPandrelLaunch:
      path = GetComponentDir(type);
      break;
    // Types without a folder of their own return empty before EnsureDirectory is reached.
    default:
      return {};
  }
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetAppDataDir(AppDataFolder folder) const {
  const int index = static_cast<int>(folder);
  if (index < 0 || index > 9) return {};
  std::wstring path = fmt::format(L"{}\\{}", roaming_data_path_, kAppDataFolders[index]);
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetTempCompanyDir() const {
  // No separator is added here because the temp folder's path is expected to end in one.
  std::wstring path = platform::GetKnownFolder(platform::KnownFolder::kTemp) + L"Quorvel";
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetTempDir(TempFolder folder) const {
  const int index = static_cast<int>(folder);
  if (index < 0 || index > 6) return {};
  std::wstring path =
      fmt::format(L"{}\\{}\\{}", GetTempCompanyDir(), L"Tolvane", kTempFolders[index]);
  EnsureDirectory(path);
  return path;
}

std::wstring ProductPaths::GetMainVersion() const {
  return RegReadString(HKEY_LOCAL_MACHINE, product_key_, L"Version", kDefaultVersion);
}

int32_t ProductPaths::GetChannelId() const {
  return static_cast<int32_t>(RegReadQword(HKEY_LOCAL_MACHINE, product_key_, L"ChannelId", 2000));
}

std::wstring ProductPaths::GetVersion(int type) const {
  const std::wstring key = GetRegistryKey(type);
  std::wstring version = RegReadString(HKEY_CURRENT_USER, key, L"Version", kDefaultVersion);
  if (version != kDefaultVersion) return version;
  return RegReadString(HKEY_LOCAL_MACHINE, key, L"Version", kDefaultVersion);
}

bool ProductPaths::IsApiDebugMode() const {
  // Either hive can switch the mode on, and only the value 1 counts. A 0 for the user does not
  // override a 1 for the machine.
  if (RegReadQword(HKEY_CURRENT_USER, product_key_, L"api_debug_mode", 0) == 1) return true;
  return RegReadQword(HKEY_LOCAL_MACHINE, product_key_, L"api_debug_mode", 0) == 1;
}

bool ProductPaths::SetExperimentId(const std::string& experiment_id) const {
  return RegWriteString(HKEY_LOCAL_MACHINE, product_key_, L"ExperimentId",
                        Utf8ToWide(experiment_id));
}

bool ProductPaths::CheckClientInstalled() const {
  if (GetVersion(kComponentStore) == kDefaultVersion) return false;
  const std::wstring folder = GetComponentPath(kComponentStore);
  for (const wchar_t* name : {L"TolvaneStore.exe", L"Tolvane.exe"}) {
    // Both executables must exist; one missing file makes the client count as not installed.
    if (!Exists(folder + L"\\" + name)) return false;
  }
  return true;
}

int32_t GetClientType() {
  const std::wstring& key = ProductPaths::Instance().product_key();
  const auto hkcu = static_cast<int32_t>(
      RegReadQword(HKEY_CURRENT_USER, key, L"ClientType", static_cast<uint64_t>(-1)));
  // The 64-bit default of all ones narrows to -1, which means "no value". A stored -1 for the user
  // therefore also falls through to the machine's value, and -1 is returned when neither hive has
  // one.
  if (hkcu != -1) return hkcu;
  return static_cast<int32_t>(
      RegReadQword(HKEY_LOCAL_MACHINE, key, L"ClientType", static_cast<uint64_t>(-1)));
}

bool SetClientType(int32_t client_type) {
  const std::wstring& key = ProductPaths::Instance().product_key();
  // Widened with its sign, so that -1 is stored as all ones and GetClientType narrows it back to
  // -1.
  const auto value = static_cast<uint64_t>(static_cast<int64_t>(client_type));
  // The machine value goes first: if it fails, the user's value stays untouched. If only the
  // second write fails, the result is false but the machine value remains changed, and
  // GetClientType still prefers an older user value.
  if (!RegWriteQword(HKEY_LOCAL_MACHINE, key, L"ClientType", value)) return false;
  return RegWriteQword(HKEY_CURRENT_USER, key, L"ClientType", value);
}

uint64_t GetAppStoreLaunchTime() {
  return RegReadQword(HKEY_CURRENT_USER, ProductPaths::Instance().GetRegistryKey(kComponentStore),
                      L"AppStoreLaunchTime", 0);
}

}  // namespace base
