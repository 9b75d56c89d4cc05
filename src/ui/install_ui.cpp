/*
 * Carries what both installer windows share between the kit's events, the install task and the
 * user. Notices from other threads are copied into messages and posted to the window;
 * HandleCustomMessage takes the shared ones and passes the rest to the derived class.
 * CreateInstallWindow must come before RunModalLoop, because the posts go to the handle it stores.
 * A confirmed close and a posted exit both meet in ExitOnUiThread, which acts once.
 */
#include "ui/install_ui.h"

#include <charconv>
#include <cmath>

#include "base/logger.h"
#include "installer/global_config.h"
#include "installer/install_messages.h"
#include "platform/shell_open.h"
#include "report/ui_report_events.h"
#include "ui/card_reports.h"
#include "ui/tiny_message_box.h"
#include "ui/wmx_recall_fetcher.h"

namespace ui {

namespace {

const char* Setup(bool on) { return on ? "enable" : "disable"; }

}  // namespace

// An absent type counts as 1. The range test comes before the lookup, so 7 or -1 gives the plain
// name instead of reading outside the table.
std::wstring ComponentDisplayName(std::optional<int> type) {
  static const wchar_t* const kNames[] = {L"Other",         L"匣舟组件",       L"虚拟化组件",
                                          L"Android子系统", L"语驿小程序组件", L"云游戏组件",
                                          L"XJ小程序组件"};
  const int t = type.value_or(1);
  // The gateway may name types the table does not know; they are shown as a plain component.
  return t >= 0 && t < 7 ? kNames[t] : L"组件";
}

std::optional<double> ParseAppProgress(const std::string& text) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto result = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end must be reached: "0.5%"
  // stops at the percent sign and gives nothing. It also accepts "inf" and "nan", which the next
  // test turns away.
  if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
  if (!std::isfinite(value) || value < 0 || value > 1) return std::nullopt;
  return value;
}

InstallUI::InstallUI() : window_title_(ProductTitle()), ui_thread_(std::this_thread::get_id()) {
  installer::RegisterInstallerMessageHandlers();
}

InstallUI::~InstallUI() {
  // Detach first, so that no new store notice or outside request is directed at an object being
  // torn down.
  installer::DetachFrontEnd(this);
  // A window that ended without Exit (its loop was ended from outside) still ends its task.
  InstallWrapper::Exit();
}

void InstallUI::CreateInstallWindow(int width, int height) {
  const platform::WindowHandle window =
      Create(0, window_title_, kWindowStyle, 0, platform::kDefaultPosition,
             platform::kDefaultPosition, width, height);
  // Stored before the attach below, since the posting methods read this handle from other threads.
  window_ = window;
  // The store's progress and other processes' requests reach the window from now on.
  installer::AttachFrontEnd(this);
  SetIcon(101);
  CenterWindow();
}

void InstallUI::RunModalLoop() {
  // The fetch posts its result to the window, so it never touches a window that is gone.
  PostXJGroupCfgWhenFetched(window_, kGroupCfgMessage);
  platform::ForceForegroundWindow(window_);
  ShowModal();
}

void InstallUI::BindControls() {
  using platform::KindCheck;
  main_card_ = FindControl("main_card", KindCheck::kContainer);
  close_btn_ = FindControl("close_btn", KindCheck::kButton);
  install_start_card_ = FindControl("install_start_card", KindCheck::kContainer);
  install_btn_ = FindControl("install_btn", KindCheck::kButton);
  authorize_option_ = FindControl("authorize_option", KindCheck::kOption);
  agreement_label_ = FindControl("agreement_label", KindCheck::kButton);
  policy_label_ = FindControl("policy_label", KindCheck::kButton);
  installing_card_ = FindControl("installing_card", KindCheck::kContainer);
  installing_precent_label_ = FindControl("installing_precent_label", KindCheck::kLabel);
  installing_progress_ = FindControl("installing_progress", KindCheck::kProgress);
  if (installer::GlobalConfig::Instance().auto_authorize != 0) {
    authorize_option_->Selected(true);
    UpdateInstallButton(true);
  }
}

// The payload owns its copy, so the caller may change or drop its status as soon as this returns.
void InstallUI::OnInstallStatus(const installer::InstallStatus& status) {
  platform::WindowMessage message;
  message.id = kInstallStatusMessage;
  message.payload = status;
  platform::PostWindowMessage(window_, std::move(message));
}

void InstallUI::OnAppProgress(const installer::InstallerAppInstallState& state) {
  platform::WindowMessage message;
  message.id = kAppProgressMessage;
  message.payload = state;
  platform::PostWindowMessage(window_, std::move(message));
}

void InstallUI::SetCurrentCard(const std::string& card, bool legacy) {
  current_card_ = card;
  current_legacy_ = legacy;
}

// The button and the flag change together: the button stops clicks, while the flag lets OnClose
// refuse a close that comes another way, such as from the system menu.
void InstallUI::SetCloseBlocked(bool blocked) {
  close_btn_->SetVisible(!blocked);
  close_btn_->SetEnabled(!blocked);
  close_blocked_ = blocked;
  // One timer serves the whole run: later blocks do not start it again, and an early release
  // leaves it running.
  if (!blocked || unblock_timer_started_) return;
  // Never a period of 0, which would free the button at once and fire without end.
  const size_t components = install() ? install()->ComponentCount() : 0;
  // Three components give 60000 ms; a count of 0 is taken as 1 and gives 20000 ms.
  const uint32_t period =
      kUnblockPeriodPerComponentMs * static_cast<uint32_t>(std::max<size_t>(components, 1));
  close_btn_->SetTimer(kUnblockTimerId, period);
  unblock_timer_started_ = true;
}

bool InstallUI::ConfirmExit(const std::string& source_card) {
  const int code = TinyMessageBox::Show(window_, "quit_install_card", source_card, L"退出安装",
                                        FillTemplate(L"确定要退出安装{}程序吗？", ProductTitle()),
                                        group_, L"退出", L"取消");
  return code == TinyMessageBox::kConfirm;
}

void InstallUI::OnAuthorizeOption() {
  // The kit flips the option after this click has been handled.
  const bool accepted = !authorize_option_->IsSelected();
  installer::GlobalConfig::Instance().agreement_accepted = accepted ? 1 : 0;
  UpdateInstallButton(accepted);
  base::ReportParams params{{"setup", Setup(accepted)}};
  report::ReportClick(kStartCard, "authorize_option", params);
}

void InstallUI::OpenTermsPage() {
  base::ReportParams params;
  report::ReportClick(kStartCard, "terms_label", params);
  if (const uint32_t error = platform::OpenUrl(kTermsPageUrl)) {
    TLOG("open page fail, error: {}", error);
  }
}

void InstallUI::OpenPrivacyPage() {
  base::ReportParams params;
  report::ReportClick(kStartCard, "terms_label", params);
  if (const uint32_t error = platform::OpenUrl(kPrivacyPageUrl)) {
    TLOG("open page fail, error: {}", error);
  }
}

void InstallUI::StartInstallTask() {
  if (install()) StartTask();
}

void InstallUI::Exit() {
  if (OnUiThread()) {
    ExitOnUiThread();
    return;
  }
  // Window state belongs to the UI thread: hand it the exit. Without a window there is only the
  // task to end.
  platform::WindowMessage message;
  message.id = kExitMessage;
  if (!platform::PostWindowMessage(window_, std::move(message))) InstallWrapper::Exit();
}

void InstallUI::ExitOnUiThread() {
  if (exit_done_) return;
  // Set before the steps below, so that an exit message arriving later, or a call nested in Close,
  // returns at once.
  exit_done_ = true;
  // The window vanishes first because ending the task may take a few seconds.
  ShowWindow(false);
  InstallWrapper::Exit();
  Close(1);
  ReportCurrentCardExposureEnd(current_card_, current_legacy_);
}

std::optional<int> InstallUI::UnattendedCloseCode() const {
  if (current_card_ != kStartCard && current_card_ != kCustomCard && !error_shown_) {
    return std::nullopt;
  }
  TLOG("no one can answer the window, close it");
  return 1;
}

void InstallUI::OnClose(uintptr_t, bool& handled) {
  if (close_blocked_) {
    // Setting handled refuses the close, here and after a declined quit box.
    handled = true;
    return;
  }
  // While an exit is running, the close goes through without a report or a second question.
  if (exiting()) return;
  base::ReportParams params;
  report::ReportClick(current_card_, "close_btn", params);
  if (ConfirmExit(current_card_)) {
    ExitOnUiThread();
    return;
  }
  handled = true;
}

intptr_t InstallUI::HandleCustomMessage(platform::WindowMessage& message, bool& handled) {
  switch (message.id) {
    case kGroupCfgMessage:
      // The pointer form of any_cast gives null on another payload type instead of throwing; the
      // message still counts as handled.
      if (const auto* group = std::any_cast<XJGroupCfg>(&message.payload)) {
        // Stored before the hook is called, because an override may redraw the feedback link from
        // group_.
        group_ = *group;
        group_received_ = true;
        OnFeedbackCfgReady();
      }
      handled = true;
      break;
    case kExitMessage:
      ExitOnUiThread();
      handled = true;
      break;
    default:
      HandleWindowMessage(message, handled);
      break;
  }
  return 0;
}

void InstallUI::Notify(platform::Notification& n) {
  OnNotify(n);
  // Sender and id are both compared, since a derived window's own timers pass through here too.
  // Killing the timer makes it fire once.
  if (n.type == "timer" && n.sender == close_btn_ && n.wparam == kUnblockTimerId) {
    close_btn_->SetVisible(true);
    close_btn_->SetEnabled(true);
    close_blocked_ = false;
    close_btn_->KillTimer(kUnblockTimerId);
  }
}

}  // namespace ui
