// SdkWindow: the compact front end (layout tolvan_install_sdk_ui.xml, class
// "tolvane_install_sdk", 606 x 412) used when another product of the maker asks for the runtime
// to run one app (install-ui 1). It shows the app's name and icon (from the app-detail service),
// asks for consent, installs the runtime with live progress, follows the store's download and
// installation of the app, and closes.
//
// Progress: the runtime's download fills the whole bar, or its first 60 % when the store will
// report the app's own download (install_priority 1); with the client already installed there is
// no install task, and the store's progress alone drives the window.
//
// The construction asks the app-detail service (bounded, see app_detail_fetcher.h) and fetches
// the icon on the main thread before the window exists; it may write display_name and app_type
// into the configuration. UI thread only, apart from the posting that InstallUI describes.
#pragma once

#include <string>

#include "ui/install_ui.h"

namespace ui {

class SdkWindow : public InstallUI {
 public:
  static constexpr int kWidth = 606;
  static constexpr int kHeight = 412;
  static constexpr uint32_t kErrorTextColor = 0xFFFF0055;

  SdkWindow();

  std::wstring GetWindowClassName() const override { return L"tolvane_install_sdk"; }
  std::wstring GetSkinFile() override { return L"tolvan_install_sdk_ui.xml"; }
  void InitWindow() override;

  void HandleInstallStatus(const installer::InstallStatus& status) override;
  void HandleAppProgress(const installer::InstallerAppInstallState& state) override;
  void Exec() override;

  // Empty when there is no icon.
  const std::wstring& icon_path() const { return icon_path_; }

 protected:
  void UpdateInstallButton(bool enabled) override;
  void HandleWindowMessage(platform::WindowMessage& message, bool& handled) override;
  void OnNotify(platform::Notification& notification) override;

 private:
  void LoadAppInfo();
  void UpdateStartTexts();
  void UpdateInstallingTexts();
  void ShowError();
  void OnComplete(bool pull_up);
  void StartInstall();

  platform::Control* title_label_ = nullptr;
  platform::Control* content_label_ = nullptr;
  platform::Control* app_label_ = nullptr;
  platform::Control* app_name_label_ = nullptr;
  platform::Control* cancel_btn_ = nullptr;
  std::wstring icon_path_;
  // Set once a downloading notice moved the bar; installing notices then leave it.
  bool download_progress_ = false;
};

}  // namespace ui
