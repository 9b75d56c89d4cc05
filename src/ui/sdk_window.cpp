/*
 * Takes one app from a consent card to an installing card, then closes. The constructor settles
 * the name, verb and share of the bar before a window exists; Exec then builds the window, starts
 * at once when auto_install_ is set, and stays in the modal loop. From there the window is driven
 * by posted messages: the install task's statuses and the store's states for the app. Both
 * handlers write the same label and bar, so progress_weight_ has to mean the same to each.
 * Depending on install_priority, the window ends through OnComplete or only with the store's final
 * state.
 */
#include "ui/sdk_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include "base/logger.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/text.h"
#include "installer/after_install.h"
#include "installer/global_config.h"
#include "report/report_events.h"
#include "report/ui_report_events.h"
#include "ui/app_detail_fetcher.h"
#include "ui/card_reports.h"
#include "ui/image_download.h"

namespace ui {

namespace {

using installer::GlobalConfig;
using platform::KindCheck;

// The install-app ids of the SDK itself: "com.pcwmxsdk.install.{}" with an empty text.
constexpr const char* kSdkInstallAppPrefix = "com.pcwmxsdk.install.";

}  // namespace

// LoadAppInfo has to run before the verb, the title and the texts are derived, because it may
// replace display_name and app_type in the configuration. Moved below them, the window would show
// the old name and verb.
SdkWindow::SdkWindow() {
  GlobalConfig& config = GlobalConfig::Instance();
  auto_install_ = config.IsClientInstalled() || config.install_mode == 1;
  LoadAppInfo();
  if (config.app_type == 2 || config.app_type == 3) install_verb_ = L"运行";
  window_title_ = base::Utf8ToWide(config.display_name);
  // The runtime download's share of the bar. With 0.6, a status of 50 % is shown as 30 %, and the
  // store's download continues from 60 %.
  progress_weight_ = config.IsClientInstalled() ? 1.0 : config.install_priority == 1 ? 0.6 : 1.0;
}

void SdkWindow::LoadAppInfo() {
  GlobalConfig& config = GlobalConfig::Instance();
  const std::string& app_id = config.app_id;
  // An empty id or one of the SDK's own ids names no app to look up. rfind with position 0 matches
  // at the start of the id only.
  if (app_id.empty() || app_id.rfind(kSdkInstallAppPrefix, 0) == 0) return;
  const std::optional<AppDetail> detail = FetchAppDetail(app_id);
  // A failed lookup is no error: the configured name and type stay in use, and there is no icon.
  if (!detail) return;
  config.display_name = detail->app_name;
  config.app_type = detail->game_type;
  // The app id names the icon's file, so only an id that is a plain file name gets one.
  if (!IsSafeAppId(app_id)) {
    TLOG("app id is no file name, no icon");
    return;
  }
  const std::wstring folder =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources);
  const std::wstring path =
      (folder.back() == L'\\' ? folder : folder + L"\\") + base::Utf8ToWide(app_id) + L".png";
  // icon_path_ is set only after a successful download, so a non-empty path means that there is a
  // picture to show.
  if (DownloadPng(detail->downloader_icon, path, /*fallback=*/false)) icon_path_ = path;
}

// The controls must be bound before UpdateStartTexts, which uses them without null checks. That
// includes install_btn_, which is not among the lookups here.
void SdkWindow::InitWindow() {
  BindControls();
  title_label_ = FindControl("title_label", KindCheck::kLabel);
  content_label_ = FindControl("content_label", KindCheck::kLabel);
  app_label_ = FindControl("app_label", KindCheck::kLabel);
  app_name_label_ = FindControl("app_name_label", KindCheck::kLabel);
  cancel_btn_ = FindControl("cancel_btn", KindCheck::kButton);
  UpdateStartTexts();
}

void SdkWindow::UpdateStartTexts() {
  title_label_->SetText(fmt::format(L"是否{}【{}】", install_verb_, window_title_));
  content_label_->SetText(
      fmt::format(L"电脑上运行【{}】需由{}提供移动应用引擎服务", window_title_, L"澜屿匣舟"));
  app_name_label_->SetText(window_title_);
  // Without an icon the label keeps the picture that the layout gives it.
  if (!icon_path_.empty()) app_label_->SetBkImage(icon_path_);
  install_btn_->SetText(install_verb_);
}

void SdkWindow::UpdateInstallingTexts() {
  title_label_->SetText(fmt::format(L"【{}】{}中", window_title_, install_verb_));
  content_label_->SetText(fmt::format(L"移动应用引擎服务由{}提供", L"澜屿匣舟"));
}

// An automatic start goes the same way as a click, but before the modal loop, so the installing
// card is already up when the loop begins. The start card's exposure is still reported first,
// which keeps its begin and end reports paired.
void SdkWindow::Exec() {
  CreateInstallWindow(kWidth, kHeight);
  SetCurrentCard(kStartCard, auto_install_);
  ReportSdkStartCardExposure(true, auto_install_);
  if (auto_install_) StartInstall();
  RunModalLoop();
}

// The disabled look uses one picture for the normal, hot and pushed states, so hovering or
// pressing changes nothing.
void SdkWindow::UpdateInstallButton(bool enabled) {
  install_btn_->SetEnabled(enabled);
  if (enabled) {
    install_btn_->SetNormalImage(L"img/sdk_confirm_btn_normal.png");
    install_btn_->SetHotImage(L"img/sdk_confirm_btn_hover.png");
    install_btn_->SetPushedImage(L"img/sdk_confirm_btn_hover.png");
    install_btn_->SetTextColor(0xFFFFFFFF);
  } else {
    install_btn_->SetNormalImage(L"img/sdk_confirm_btn_disable.png");
    install_btn_->SetHotImage(L"img/sdk_confirm_btn_disable.png");
    install_btn_->SetPushedImage(L"img/sdk_confirm_btn_disable.png");
    install_btn_->SetTextColor(0xFFA9A9A9);
  }
  install_btn_->SetText(install_verb_);
}

// The pointer form of any_cast gives null for a payload of another type instead of throwing. Such
// a message is dropped but still marked as handled; other message ids leave `handled` as it was.
void SdkWindow::HandleWindowMessage(platform::WindowMessage& message, bool& handled) {
  if (message.id == kInstallStatusMessage) {
    if (const auto* status = std::any_cast<installer::InstallStatus>(&message.payload)) {
      HandleInstallStatus(*status);
    }
    handled = true;
  } else if (message.id == kAppProgressMessage) {
    if (const auto* state = std::any_cast<installer::InstallerAppInstallState>(&message.payload)) {
      HandleAppProgress(*state);
    }
    handled = true;
  }
}

void SdkWindow::OnNotify(platform::Notification& n) {
  // Without the sender check, a click with no sender would match a control pointer that is still
  // null.
  if (n.type != "click" || !n.sender) return;
  if (n.sender == close_btn_) {
    Close(1);
  } else if (n.sender == authorize_option_) {
    OnAuthorizeOption();
  } else if (n.sender == cancel_btn_) {
    // Disabled first, so that a second click cannot report the cancel again while the window is
    // ending.
    cancel_btn_->SetEnabled(false);
    base::ReportParams params;
    report::ReportClick(kStartCard, "cancel_btn", params);
    Exit();
  } else if (n.sender == install_btn_) {
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (n.sender == agreement_label_) {
    OpenTermsPage();
  } else if (n.sender == policy_label_) {
    OpenPrivacyPage();
  }
}

// Reached from the install button and from Exec; auto_install_ in the reports tells the two apart.
// The click and the end of the start card's exposure are reported before the current card changes
// to the installing one.
void SdkWindow::StartInstall() {
  base::ReportParams params;
  report::ReportClickLegacy(kStartCard, "install_btn", auto_install_, params);
  ReportSdkStartCardExposure(false, auto_install_);
  SetCurrentCard(kInstallingCard, false);
  UpdateInstallingTexts();
  install_start_card_->SetVisible(false);
  installing_card_->SetVisible(true);
  ReportSdkInstallingCardExposure(true);
  if (!GlobalConfig::Instance().IsClientInstalled()) {
    StartInstallTask();
  } else {
    // No task runs on this path, so the window's further progress and its end come from
    // HandleAppProgress.
    installer::LaunchAfterInstall();
  }
}

void SdkWindow::HandleInstallStatus(const installer::InstallStatus& status) {
  const std::wstring name = ComponentDisplayName(status.component);
  switch (status.code) {
    case installer::kStatusDownloading: {
      // A missing percent counts as 0. The label keeps two decimals while the bar drops the
      // fraction: 50.5 at weight 0.6 gives "30.30%" and a bar at 30.
      const double percent = status.percent.value_or(0) * progress_weight_;
      installing_precent_label_->SetText(
          fmt::format(L"{:.2f}% 正在下载{}，请稍候...", percent, name));
      installing_progress_->SetValue(static_cast<int>(percent));
      download_progress_ = true;
      break;
    }
    case installer::kStatusInstallBegin:
      // Closing stays blocked until an installed, finished, error or removed status. Each of those
      // cases must lift the block, or the window could not be closed afterwards.
      SetCloseBlocked(true);
      break;
    case installer::kStatusInstalling:
      installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", install_verb_, name));
      // After a download the bar already stands at the end of the runtime's share; the install
      // step's own percent would pull it back.
      if (!download_progress_) {
        installing_progress_->SetValue(
            static_cast<int>(status.percent.value_or(0) * progress_weight_));
      }
      break;
    case installer::kStatusInstalled:
      SetCloseBlocked(false);
      break;
    case installer::kStatusFinished:
      SetCloseBlocked(false);
      OnComplete(true);
      break;
    case installer::kStatusError:
    case installer::kStatusRemoved: {
      SetCloseBlocked(false);
      ShowError();
      base::ReportParams params;
      report::ReportInstallError(params);
      break;
    }
    default:
      break;
  }
}

void SdkWindow::HandleAppProgress(const installer::InstallerAppInstallState& state) {
  const GlobalConfig& config = GlobalConfig::Instance();
  // States of other apps must not move this window's bar or close it.
  if (state.app_id != config.app_id) return;
  std::wstring name = window_title_;
  // While the engine is being installed, the text names the component instead of the app. A
  // missing type counts as 0 and so gets the virtualization text.
  if (state.is_installing_engine) {
    const int32_t type = state.app_type.value_or(0);
    name = type == 2 || type == 3 ? L"语驿小程序组件" : L"虚拟化组件";
  }
  const std::string& s = state.state;
  if (s == "app_downloading") {
    // The bar is computed from the text: anything but a fraction from 0 to 1 is ignored.
    const std::optional<double> p = ParseAppProgress(state.progress);
    if (!p) return;
    const double w = progress_weight_;
    // The store's fraction fills what the runtime left: at weight 0.6, a fraction of 0.5 gives 0.5
    // * 0.4 * 100 + 60 = 80.
    const double percent = *p * (1 - w) * 100 + w * 100;
    installing_precent_label_->SetText(
        fmt::format(L"{:.2f}% 正在下载{}，请稍候...", percent, name));
    installing_progress_->SetValue(static_cast<int>(percent));
  } else if (s == "app_download_complete") {
    installing_precent_label_->SetText(
        config.app_type == 1 ? L"正在启动虚拟化组件，请稍候..."
                             : fmt::format(L"正在{}{}，请稍候...", install_verb_, name));
    // For this engine the finished download already counts as completion. Passing false skips the
    // launch, as the store that sent this state is already at work. A missing engine name does not
    // match.
    if (state.engine_name.value_or("") == "ROVaz") {
      installing_progress_->SetValue(100);
      OnComplete(false);
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", install_verb_, name));
    installing_progress_->SetValue(100);
  } else if (s == "app_install_complete") {
    // Closes directly instead of through OnComplete, so the mark and the shortcuts are not touched
    // here.
    ReportSdkInstallingCardExposure(false);
    Exit();
  } else if (s == "app_download_error" || s == "app_download_pause" ||
             s == "app_download_removed" || s == "tolvane_store_exit") {
    ShowError();
  }
}

// Only the text and its colour change; the window stays open so that the user can read the
// message.
void SdkWindow::ShowError() {
  // This window is the install-ui 1 front end, which has one text for every failure.
  installing_precent_label_->SetText(L"安装失败，请重新尝试下载");
  installing_precent_label_->SetTextColor(kErrorTextColor);
  error_shown_ = true;
}

void SdkWindow::OnComplete(bool pull_up) {
  (void)base::RegistryMark(L"pcwmx.sdk.mark").Set();
  if (pull_up) installer::LaunchAfterInstall();
  installer::CreateShortcutsAfterInstall();
  // With install_priority 1 the store still has the app to download and install, so the window
  // stays until app_install_complete. Otherwise nothing more is awaited and it closes here.
  if (GlobalConfig::Instance().install_priority != 1) {
    ReportSdkInstallingCardExposure(false);
    Exit();
  }
}

}  // namespace ui
