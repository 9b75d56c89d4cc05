// ProductPaths: the one place that knows where the product lives: its registry keys, its folders
// (install, data, per component, roaming data, temporary work folders) and the registry settings
// shared with the product's other programs. All paths and registry names are Windows-form wide
// strings. Every folder getter creates its folder when missing (creation errors are ignored:
// the caller finds out when it uses the folder). Nothing is cached: every getter reads the
// registry and the file system again.
//
// Init runs once on the main thread before other threads start; afterwards every getter may be
// called from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace base {

// Index of the component tables; the gateway may send any of 0 to 7.
enum ComponentType : int {
  kComponentOther = 0,
  kComponentStore = 1,
  kComponentBox = 2,
  kComponentImage = 3,
  kComponentJnpeRuntime = 4,
  kComponentVxGamer = 5,
  kComponentXJApplet = 6,
  kComponentPandrelLaunch = 7,
};

// Sub-folders of the roaming-data folder.
enum class AppDataFolder : int {
  kCompany = 0,
  kProduct = 1,
  kApps = 2,
  kConfig = 3,
  kDb = 4,
  kOfflinePage = 5,
  kWebEngineCache = 6,
  kJnpe = 7,
  kResources = 8,
  kContextMenu = 9,
};

// Sub-folders of the temporary product folder.
enum class TempFolder : int {
  kRoot = 0,
  kTips = 1,
  kInstallResources = 2,
  kModeMaps = 3,
  kCache = 4,
  kBootAnimation = 5,
  kCaton = 6,
};

class ProductPaths {
 public:
  static ProductPaths& Instance();
  ProductPaths(const ProductPaths&) = delete;
  ProductPaths& operator=(const ProductPaths&) = delete;

  // Fills the keys and default folders from the product word. Reads and creates nothing.
  void Init(const std::wstring& product_word);

  const std::wstring& product_key() const { return product_key_; }
  const std::wstring& product_word() const { return product_word_; }
  const std::wstring& box_key() const { return box_key_; }
  const std::wstring& default_install_path() const { return default_install_path_; }
  const std::wstring& roaming_data_path() const { return roaming_data_path_; }

  // 0: the product key; 2: the virtualization-component key; others: product key + sub-key.
  std::wstring GetRegistryKey(int type) const;
  std::wstring GetEnvKey() const;
  std::wstring GetStoreSettingsKey() const;

  std::wstring GetInstallPath() const;
  std::wstring GetDataPath() const;
  std::wstring GetDataAppDir() const;
  std::wstring GetComponentDir(int type) const;
  // The folder holding the component's files; empty for types outside 1 to 7.
  std::wstring GetComponentPath(int type) const;
  std::wstring GetAppDataDir(AppDataFolder folder) const;
  // These two use fixed words, so they work before Init.
  std::wstring GetTempCompanyDir() const;
  // Ends with a separator for TempFolder::kRoot.
  std::wstring GetTempDir(TempFolder folder) const;

  std::wstring GetMainVersion() const;
  int32_t GetChannelId() const;
  std::wstring GetVersion(int type) const;
  bool IsApiDebugMode() const;
  bool SetExperimentId(const std::string& experiment_id) const;

  // True when the store client's version is recorded and both of its programs exist.
  bool CheckClientInstalled() const;

 private:
  ProductPaths() = default;

  std::wstring product_key_;
  std::wstring product_word_;
  std::wstring box_key_;
  std::wstring default_install_path_;
  std::wstring roaming_data_path_;
};

int32_t GetClientType();
bool SetClientType(int32_t client_type);
uint64_t GetAppStoreLaunchTime();

// The folder and registry words of a component type; empty outside 0 to 7.
const wchar_t* ComponentFolderName(int type);
const wchar_t* ComponentRegistrySubKey(int type);

}  // namespace base
