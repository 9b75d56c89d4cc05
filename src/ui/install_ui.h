// InstallUI: the base of both installer windows (InstallWindow, SdkWindow), a skinned window of the
// kit and the install front end (InstallWrapper) at once. It holds the controls both layouts
// share, blocks the close button while components are set up (with a timer that frees it after
// 20 seconds per component), asks before quitting, handles the agreement option and the terms
// and privacy links, keeps the support group shown in feedback links, and ends the install task
// from the window's side.
//
// Threads. The window and every control belong to the UI thread, the one that built the object
// and runs Exec. Other threads never touch them: the install task (OnInstallStatus) and the
// messaging handlers (OnAppProgress) post copies of their notices to the window, the
// support-group fetch posts its result, and a stop request from another process (Exit on a
// messaging thread) posts the exit to the window; the UI thread acts on each when it arrives. A
// notice for a window that is gone is dropped with its copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "installer/install_wrapper.h"
#include "platform/window_kit.h"
#include "ui/xj_group_cfg.h"

namespace ui {

// The terms and privacy pages the start card links to.
inline constexpr const char* kTermsPageUrl = "https://www.tolvane.quorvel.example/agreement.html";
inline constexpr const char* kPrivacyPageUrl = "https://www.tolvane.quorvel.example/privacy.html";

class InstallUI : public platform::WindowImplBase, public installer::InstallWrapper {
 public:
  // The messages the window is posted; the payload holds the copy.
  static constexpr uint32_t kInstallStatusMessage = platform::WM_USER + 16;  // InstallStatus
  static constexpr uint32_t kAppProgressMessage =
      platform::WM_USER + 17;                                           // InstallerAppInstallState
  static constexpr uint32_t kGroupCfgMessage = platform::WM_USER + 18;  // XJGroupCfg
  static constexpr uint32_t kExitMessage = platform::WM_USER + 19;      // Exit asked elsewhere
  static constexpr int kUnblockTimerId = 101010;
  static constexpr uint32_t kUnblockPeriodPerComponentMs = 20000;
  // popup, clip siblings and children, caption, system menu; shown later
  static constexpr uint32_t kWindowStyle = 0x86C80000;

  InstallUI();
  ~InstallUI() override;

  // Copy the notice and post it to the window (any thread).
  void OnInstallStatus(const installer::InstallStatus& status) override;
  void OnAppProgress(const installer::InstallerAppInstallState& state) override;

  // On the UI thread: hides the window, ends the task (at most 3 seconds), closes the window with
  // code 1 and reports the end of the current card's exposure; once per window. On another
  // thread it hands the exit to the UI thread and returns.
  void Exit() override;

  // The kit's hooks.
  // Without a display no one can click: a window that waits for a click (the start card, an
  // error on show) then closes; one whose task or store still runs waits for them.
  std::optional<int> UnattendedCloseCode() const override;
  void OnClose(uintptr_t code, bool& handled) override;
  intptr_t HandleCustomMessage(platform::WindowMessage& message, bool& handled) override;
  void Notify(platform::Notification& notification) override;

  // What the window shows and holds, for its readers on the UI thread.
  const std::string& current_card() const { return current_card_; }
  bool current_legacy() const { return current_legacy_; }
  bool close_blocked() const { return close_blocked_; }
  const XJGroupCfg& group_cfg() const { return group_; }
  bool group_cfg_received() const { return group_received_; }
  const std::wstring& window_title() const { return window_title_; }
  const std::wstring& install_verb() const { return install_verb_; }
  double progress_weight() const { return progress_weight_; }
  bool auto_install() const { return auto_install_; }

 protected:
  // Called on the UI thread once the fetched support group is stored.
  virtual void OnFeedbackCfgReady() {}
  // Called when the agreement option changes.
  virtual void UpdateInstallButton(bool enabled) { (void)enabled; }
  // The window's own messages (statuses, app progress and its private ones).
  virtual void HandleWindowMessage(platform::WindowMessage& message, bool& handled) = 0;
  virtual void OnNotify(platform::Notification& notification) = 0;

  // Creates the window (no parent, the title as caption, kWindowStyle), sets its icon and
  // centres it.
  void CreateInstallWindow(int width, int height);
  // Starts the support-group fetch that posts to the window, brings the window to the
  // foreground and runs the modal loop until it closes.
  void RunModalLoop();

  // Looks up the shared controls; with the auto-authorize option set, selects the agreement
  // option and enables the install button.
  void BindControls();
  void SetCloseBlocked(bool blocked);
  // The quit box; true only for its confirm button.
  bool ConfirmExit(const std::string& source_card);
  void OnAuthorizeOption();
  void OpenTermsPage();
  void OpenPrivacyPage();
  // Starts the install task thread on the Install object held (none held: nothing to run).
  void StartInstallTask();
  void SetCurrentCard(const std::string& card, bool legacy);
  bool OnUiThread() const { return std::this_thread::get_id() == ui_thread_; }

  platform::Control* main_card_ = nullptr;
  platform::Control* close_btn_ = nullptr;
  platform::Control* install_start_card_ = nullptr;
  platform::Control* install_btn_ = nullptr;
  platform::Control* authorize_option_ = nullptr;
  platform::Control* agreement_label_ = nullptr;
  platform::Control* policy_label_ = nullptr;
  platform::Control* installing_card_ = nullptr;
  platform::Control* installing_precent_label_ = nullptr;
  platform::Control* installing_progress_ = nullptr;

  XJGroupCfg group_;
  std::wstring window_title_;
  double progress_weight_ = 1.0;
  bool auto_install_ = false;
  std::wstring install_verb_ = L"安装";
  // An error is on show; only the user can end the window now.
  bool error_shown_ = false;

 private:
  void ExitOnUiThread();

  // Written by the UI thread when the window is created; read by the posting threads.
  std::atomic<platform::WindowHandle> window_{0};
  std::thread::id ui_thread_;
  std::string current_card_;
  bool current_legacy_ = false;
  bool close_blocked_ = false;
  bool unblock_timer_started_ = false;
  bool group_received_ = false;
  bool exit_done_ = false;
};

// The name shown for a component type in progress texts ("匣舟组件" for 1, also when absent).
std::wstring ComponentDisplayName(std::optional<int> type);

// A store progress text ("0.5") as a fraction: nothing unless the whole text is a finite decimal
// number from 0 to 1.
std::optional<double> ParseAppProgress(const std::string& text);

}  // namespace ui
