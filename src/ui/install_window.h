// InstallWindow: the main installer window (layout tolvan_install_ui.xml, class
// "tolvane_install"), the default front end. The start card asks for the agreement and offers
// the custom card (install folder and the start-menu, desktop and auto-start options); install
// starts the task (at once with install_mode 1) and shows the installing card with the progress,
// a picture carousel and the feedback link; the end creates the shortcuts, opens the store when
// configured and closes. When the product is installed already, Exec completes at once without
// showing the window.
//
// Progress: with install_priority set, the installer's own download fills the first 18 % of the
// bar and the store's download of the app the rest; otherwise the whole bar.
//
// UI thread only, apart from the posting that InstallUI describes; the store watcher of an app
// install posts to the window as well.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "ui/carousel.h"
#include "ui/install_ui.h"

namespace ui {

class InstallWindow : public InstallUI {
 public:
  static constexpr int kWidth = 664;
  static constexpr int kHeight = 480;
  static constexpr int kCustomHeight = 580;
  static constexpr int kCarouselTimerId = 1;
  static constexpr uint32_t kCarouselPeriodMs = 5000;
  // Posted by the store watcher when the store client has exited.
  static constexpr uint32_t kStoreExitedMessage = platform::WM_USER + 20;
  static constexpr uint32_t kErrorTextColor = 0xFFFF0055;

  InstallWindow();

  std::wstring GetWindowClassName() const override { return L"tolvane_install"; }
  std::wstring GetSkinFile() override { return L"tolvan_install_ui.xml"; }
  void InitWindow() override;

  void HandleInstallStatus(const installer::InstallStatus& status) override;
  void HandleAppProgress(const installer::InstallerAppInstallState& state) override;
  void Exec() override;

  int carousel_index() const { return carousel_index_; }
  // How often the store watcher looks for the store client (5 seconds; tests shorten it).
  void set_store_poll_period(std::chrono::milliseconds period) { store_poll_period_ = period; }
  const std::shared_ptr<CarouselImages>& carousel() const { return carousel_; }

 protected:
  void OnFeedbackCfgReady() override;
  void UpdateInstallButton(bool enabled) override;
  void HandleWindowMessage(platform::WindowMessage& message, bool& handled) override;
  void OnNotify(platform::Notification& notification) override;

 private:
  bool IsAppInstall() const;
  void UpdateTitleTexts();
  void UpdateFeedbackLabel();
  void SwitchCard(const std::string& from, const std::string& to, bool legacy);
  void ShowInstallingCard();
  void StartInstall();
  void ShowCompleteState();
  void OnComplete();
  void ShowProgressText(double percent, const std::wstring& name);
  void ShowError();
  void OnOptionClicked(platform::Control* option, int32_t& value);
  void OnClickButtonBrowse();
  void ShowCarouselImage();
  void ShowCarousel(int index);
  // Starts the detached thread that waits for the store client to exit, then posts
  // kStoreExitedMessage.
  void WaitStoreExitAndComplete();

  platform::Control* mini_btn_ = nullptr;
  platform::Control* display_card_ = nullptr;
  platform::Control* main_display_card_ = nullptr;
  platform::Control* main_logo_card_ = nullptr;
  platform::Control* app_logo_card_ = nullptr;
  platform::Control* app_install_name_label_ = nullptr;
  platform::Control* app_install_tips_label_ = nullptr;
  platform::Control* installing_display_card_ = nullptr;
  platform::Control* carousel_btns_[kCarouselPictures] = {};
  platform::Control* expand_btn_ = nullptr;
  platform::Control* expand_label_ = nullptr;
  platform::Control* custom_install_card_ = nullptr;
  platform::Control* install_path_edit_ = nullptr;
  platform::Control* browse_btn_ = nullptr;
  platform::Control* start_menu_option_ = nullptr;
  platform::Control* desktop_link_option_ = nullptr;
  platform::Control* auto_start_option_ = nullptr;
  platform::Control* feedback_icon_ = nullptr;
  platform::Control* feedback_label_ = nullptr;

  int carousel_index_ = 0;
  std::wstring feedback_template_;
  // Completion ends the window at once; there is no complete card to show.
  const bool auto_complete_ = true;
  std::shared_ptr<CarouselImages> carousel_;
  std::chrono::milliseconds store_poll_period_{5000};
};

}  // namespace ui
