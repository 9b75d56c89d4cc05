/*
 * Drives the main installer window from the start card to completion. Exec creates the window,
 * shows the start card or begins the install at once, and the window then reacts on the UI thread
 * to clicks, timers and posted messages. SwitchCard moves between cards and pairs each layout
 * change with its exposure reports. StartInstall copies the controls into the global configuration
 * and starts the task, whose statuses fill the first share of the progress bar; when a store app
 * follows, its progress fills the rest. Completion leads straight to Exit.
 */
#include "ui/install_window.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/logger.h"
#include "base/process_utils.h"
#include "base/text.h"
#include "installer/after_install.h"
#include "installer/global_config.h"
#include "installer/install_exit_code.h"
#include "installer/store_launch.h"
#include "platform/paths.h"
#include "platform/window_folder_dialog.h"
#include "report/drive_probes.h"
#include "report/report_events.h"
#include "report/ui_report_events.h"
#include "ui/card_reports.h"
#include "ui/feedback_tip_box.h"
#include "ui/tiny_message_box.h"

namespace ui {

namespace {

using installer::GlobalConfig;
using platform::KindCheck;

const char* Setup(int32_t value) { return value != 0 ? "enable" : "disable"; }

// Whether a folder the user picked can hold the install: a folder already, or a path whose
// nearest existing parent is a folder (so it can be made). Nothing is created here.
bool IsUsableFolder(const std::filesystem::path& native) {
  std::error_code ec;
  for (std::filesystem::path p = native; !p.empty(); p = p.parent_path()) {
    const auto status = std::filesystem::status(p, ec);
    if (std::filesystem::exists(status)) return std::filesystem::is_directory(status);
    // The parent of a root is the root itself, so without this stop a missing drive would loop for
    // ever.
    if (p == p.parent_path()) break;
  }
  return false;
}

}  // namespace

InstallWindow::InstallWindow() {
  GlobalConfig& config = GlobalConfig::Instance();
  carousel_ = std::make_shared<CarouselImages>(config.carousel_images);
  if (!config.carousel_images.empty()) {
    CarouselImages::StartDownload(carousel_, config.channel_id, config.app_id);
  }
  auto_install_ = config.install_mode == 1;
  // The weight is the task's share of the progress bar. With a store app to follow, the task fills
  // 0 to 18 and HandleAppProgress the remaining 82; otherwise the task fills it all.
  progress_weight_ = config.install_priority != 0 ? 0.18 : 1.0;
}

void InstallWindow::InitWindow() {
  // Must run before the other methods touch a control: they use these pointers as they are, so
  // each name here has to match the layout.
  BindControls();
  mini_btn_ = FindControl("mini_btn", KindCheck::kButton);
  display_card_ = FindControl("display_card", KindCheck::kContainer);
  main_display_card_ = FindControl("main_display_card", KindCheck::kContainer);
  main_logo_card_ = FindControl("main_logo_card", KindCheck::kContainer);
  app_logo_card_ = FindControl("app_logo_card", KindCheck::kContainer);
  app_install_name_label_ = FindControl("app_install_name_label", KindCheck::kLabel);
  app_install_tips_label_ = FindControl("app_install_tips_label", KindCheck::kLabel);
  installing_display_card_ = FindControl("installing_display_card", KindCheck::kContainer);
  for (int i = 0; i < kCarouselPictures; ++i) {
    carousel_btns_[i] = FindControl(fmt::format("carousel_{}_btn", i), KindCheck::kButton);
  }
  expand_btn_ = FindControl("expand_btn", KindCheck::kButton);
  expand_label_ = FindControl("expand_label", KindCheck::kButton);
  custom_install_card_ = FindControl("custom_install_card", KindCheck::kContainer);
  install_path_edit_ = FindControl("install_path_edit", KindCheck::kEdit);
  browse_btn_ = FindControl("browse_btn", KindCheck::kButton);
  start_menu_option_ = FindControl("start_menu_option", KindCheck::kOption);
  desktop_link_option_ = FindControl("desktop_link_option", KindCheck::kOption);
  auto_start_option_ = FindControl("auto_start_option", KindCheck::kOption);
  feedback_icon_ = FindControl("feedback_icon", KindCheck::kButton);
  feedback_label_ = FindControl("feedback_label", KindCheck::kButton);

  // The edition tag stays hidden, and the minimise button takes its place in the title bar.
  FindControl("title_tag_label", KindCheck::kLabel)->SetVisible(false);
  mini_btn_->SetPadding({498, 16, 0, 0});
  FindControl("main_logo_tag_label", KindCheck::kLabel)->SetVisible(false);

  const GlobalConfig& config = GlobalConfig::Instance();
  // The controls start from the configuration and StartInstall reads them back, so an automatic
  // install that shows no options keeps the configured values.
  install_path_edit_->SetText(config.install_dir);
  start_menu_option_->Selected(config.create_start_menu_link != 0, false);
  desktop_link_option_->Selected(config.create_desktop_link != 0, false);
  auto_start_option_->Selected(config.auto_start_market != 0, false);
  // Keeps the text with its placeholder. UpdateFeedbackLabel overwrites the label, and filling
  // that result again when the support group arrives would find no place for the number.
  feedback_template_ = feedback_label_->GetText();
  UpdateFeedbackLabel();
}

void InstallWindow::Exec() {
  CreateInstallWindow(kWidth, kHeight);
  if (GlobalConfig::Instance().IsClientInstalled()) {
    TLOG("tolvane already install");
    ShowCompleteState();
    return;
  }
  // The card must be set before StartInstall, because SwitchCard picks its steps from the current
  // card.
  SetCurrentCard(kStartCard, auto_install_);
  ReportStartCardExposure(true, auto_install_);
  if (auto_install_) {
    StartInstall();
  } else {
    UpdateTitleTexts();
    // Repeats the update BindControls may have asked for, since UpdateInstallButton ignores calls
    // until the start or custom card is current.
    UpdateInstallButton(authorize_option_->IsSelected());
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
  }
  RunModalLoop();
}

bool InstallWindow::IsAppInstall() const {
  const GlobalConfig& config = GlobalConfig::Instance();
  return config.ShouldPullUpApp() && !config.IsPcSdkSource();
}

void InstallWindow::UpdateTitleTexts() {
  const bool app = IsAppInstall();
  main_logo_card_->SetVisible(!app);
  app_logo_card_->SetVisible(app);
  if (app) {
    app_install_name_label_->SetText(window_title_);
    app_install_tips_label_->SetText(
        fmt::format(L"安装{}，在电脑端使用{}", L"澜屿匣舟", window_title_));
  }
}

void InstallWindow::UpdateInstallButton(bool enabled) {
  if (current_card() != kStartCard && current_card() != kCustomCard) return;
  const std::wstring kind = IsAppInstall() ? L"main_app_btn" : L"main_btn";
  if (enabled) {
    install_btn_->SetNormalImage(L"img/" + kind + L"_normal.png");
    install_btn_->SetHotImage(L"img/" + kind + L"_hover.png");
    install_btn_->SetPushedImage(L"img/" + kind + L"_hover.png");
    install_btn_->SetTextColor(0xFFFFFFFF);
  } else {
    const std::wstring image = L"img/" + kind + L"_disable.png";
    install_btn_->SetNormalImage(image);
    install_btn_->SetHotImage(image);
    install_btn_->SetPushedImage(image);
    install_btn_->SetTextColor(0xFFA9A9A9);
  }
  install_btn_->SetEnabled(enabled);
  if (IsAppInstall()) install_btn_->SetTextPadding({25, 0, 0, 0});
}

void InstallWindow::OnFeedbackCfgReady() { UpdateFeedbackLabel(); }

void InstallWindow::UpdateFeedbackLabel() {
  feedback_label_->SetText(FillTemplate(feedback_template_, base::Utf8ToWide(group_.xj_number)));
}

void InstallWindow::HandleWindowMessage(platform::WindowMessage& message, bool& handled) {
  switch (message.id) {
    case kInstallStatusMessage:
      if (const auto* status = std::any_cast<installer::InstallStatus>(&message.payload)) {
        HandleInstallStatus(*status);
      }
      handled = true;
      break;
    case kAppProgressMessage:
      if (const auto* state =
              std::any_cast<installer::InstallerAppInstallState>(&message.payload)) {
        HandleAppProgress(*state);
      }
      handled = true;
      break;
    case kStoreExitedMessage:
      GlobalConfig::Instance().install_priority = 0;
      SwitchCard(current_card(), kCompleteCard, false);
      handled = true;
      break;
    default:
      break;
  }
}

void InstallWindow::OnNotify(platform::Notification& n) {
  if (n.type == "timer") {
    if (n.wparam == kCarouselTimerId) ShowCarousel(carousel_index_ + 1);
    return;
  }
  if (n.type != "click" || !n.sender) return;
  platform::Control* sender = n.sender;
  base::ReportParams params;
  if (sender == close_btn_) {
    Close(1);
  } else if (sender == mini_btn_) {
    report::ReportClick(current_card(), "mini_btn", params);
    Minimize();
  } else if (sender == install_btn_) {
    // Disabled before anything else, so a second click cannot start a second task.
    install_btn_->SetEnabled(false);
    StartInstall();
  } else if (sender == agreement_label_) {
    OpenTermsPage();
  } else if (sender == policy_label_) {
    OpenPrivacyPage();
  } else if (sender == expand_btn_ || sender == expand_label_) {
    report::ReportClick(kStartCard, "expand_btn", params);
    SwitchCard(current_card(), current_card() == kStartCard ? kCustomCard : kStartCard, false);
  } else if (sender == browse_btn_) {
    OnClickButtonBrowse();
  } else if (sender == authorize_option_) {
    OnAuthorizeOption();
  } else if (sender == start_menu_option_) {
    OnOptionClicked(start_menu_option_, GlobalConfig::Instance().create_start_menu_link);
  } else if (sender == desktop_link_option_) {
    GlobalConfig::Instance().desktop_link_chosen = 1;
    OnOptionClicked(desktop_link_option_, GlobalConfig::Instance().create_desktop_link);
  } else if (sender == auto_start_option_) {
    OnOptionClicked(auto_start_option_, GlobalConfig::Instance().auto_start_market);
  } else if (sender == feedback_icon_ || sender == feedback_label_) {
    FeedbackTipBox::Show(GetHWND(), current_card(), group_);
    report::ReportClick(kInstallingCard, sender->name(), params);
  } else {
    for (int i = 0; i < kCarouselPictures; ++i) {
      if (sender == carousel_btns_[i]) ShowCarousel(i);
    }
  }
}

// The value is a field of the global configuration, passed by reference so that one method serves
// the three options. A selected option gives 0, because the click is about to clear it.
void InstallWindow::OnOptionClicked(platform::Control* option, int32_t& value) {
  // The kit flips the option after this click has been handled.
  value = option->IsSelected() ? 0 : 1;
  base::ReportParams params{{"setup", Setup(value)}};
  report::ReportClick(kCustomCard, option->name(), params);
}

// Works on pairs of cards: a pair with no branch changes only the recorded card. The legacy flag
// reaches just the report that ends the start card's exposure.
void InstallWindow::SwitchCard(const std::string& from, const std::string& to, bool legacy) {
  if (from == to) return;
  const bool from_start = from == kStartCard, from_custom = from == kCustomCard;
  if (from_start && to == kCustomCard) {
    ResizeClient(kWidth, kCustomHeight);
    main_card_->SetBkImage(L"img/bkg_custom_install.png");
    expand_btn_->SetNormalImage(L"img/expand_up_btn_normal.png");
    expand_btn_->SetHotImage(L"img/expand_up_btn_hover.png");
    expand_btn_->SetPushedImage(L"img/expand_up_btn_hover.png");
    custom_install_card_->SetVisible(true);
    ReportCustomCardExposure(true);
  } else if (from_custom && to == kStartCard) {
    ResizeClient(kWidth, kHeight);
    main_card_->SetBkImage(L"img/bkg_main.png");
    expand_btn_->SetNormalImage(L"img/expand_down_btn_normal.png");
    expand_btn_->SetHotImage(L"img/expand_down_btn_hover.png");
    expand_btn_->SetPushedImage(L"img/expand_down_btn_hover.png");
    install_start_card_->SetVisible(true);
    custom_install_card_->SetVisible(false);
    ReportCustomCardExposure(false);
  } else if ((from_start || from_custom) && to == kInstallingCard) {
    if (from_custom) {
      // The window returns to its main size and background before the installing card appears,
      // since ShowInstallingCard does not set them.
      ResizeClient(kWidth, kHeight);
      main_card_->SetBkImage(L"img/bkg_main.png");
      custom_install_card_->SetVisible(false);
    }
    ShowInstallingCard();
    // Opening the custom card did not end the start card's exposure, so it ends here from either
    // card.
    ReportStartCardExposure(false, legacy);
    if (from_custom) ReportCustomCardExposure(false);
    ReportInstallingCardExposure(true);
  } else if (from == kInstallingCard && to == kCompleteCard) {
    installing_card_->KillTimer(kCarouselTimerId);
    ReportInstallingCardExposure(false);
    ShowCompleteState();
    // Skips the assignment below: ShowCompleteState has recorded the card with its own flag and
    // has already run the exit.
    return;
  }
  SetCurrentCard(to, false);
}

void InstallWindow::ShowInstallingCard() {
  main_display_card_->SetVisible(false);
  install_start_card_->SetVisible(false);
  installing_display_card_->SetVisible(true);
  installing_card_->SetVisible(true);
  ShowCarouselImage();
  installing_card_->SetTimer(kCarouselTimerId, kCarouselPeriodMs);
}

void InstallWindow::StartInstall() {
  SwitchCard(current_card(), kInstallingCard, auto_install_);
  GlobalConfig& config = GlobalConfig::Instance();
  // These values must be in place before StartInstallTask, since the task runs on its own thread
  // and would otherwise start from the old folder and options.
  config.install_dir = install_path_edit_->GetText();
  config.create_desktop_link = desktop_link_option_->IsSelected() ? 1 : 0;
  config.create_start_menu_link = start_menu_option_->IsSelected() ? 1 : 0;
  config.auto_start_market = auto_start_option_->IsSelected() ? 1 : 0;
  StartInstallTask();
  base::ReportParams params{{"setup_create_start_menu_link", Setup(config.create_start_menu_link)},
                            {"setup_create_desktop_link", Setup(config.create_desktop_link)},
                            {"setup_auto_start_market", Setup(config.auto_start_market)}};
  report::ReportClick(kStartCard, "install_btn", params);
}

void InstallWindow::ShowProgressText(double percent, const std::wstring& name) {
  installing_precent_label_->SetText(fmt::format(L"{:.2f}% 正在下载{}，请稍候...", percent, name));
}

void InstallWindow::ShowError() {
  // The text depends on the exit code in the configuration, so that code has to be stored before
  // the error status is handled. The three codes tested here blame the network; others ask the
  // user to try again.
  const int32_t code = GlobalConfig::Instance().exit_code;
  const bool network = code == installer::kExitClientUpdateRequestFailed ||
                       code == installer::kExitDownloadFailed ||
                       code == installer::kExitClientUpdateAnswerUnusable;
  installing_precent_label_->SetText(network ? L"网络下载失败，请检查网络后重新安装"
                                             : L"安装失败，请重试");
  installing_precent_label_->SetTextColor(kErrorTextColor);
  error_shown_ = true;
}

void InstallWindow::HandleInstallStatus(const installer::InstallStatus& status) {
  const std::wstring name = ComponentDisplayName(status.component);
  switch (status.code) {
    case installer::kStatusDownloading: {
      // A missing percentage counts as 0. At weight 0.18, 50 percent of the download shows as
      // 9.00% and sets the bar to 9.
      const double value = status.percent.value_or(0) * progress_weight_;
      ShowProgressText(value, name);
      installing_progress_->SetValue(static_cast<int>(value));
      break;
    }
    case installer::kStatusInstallBegin:
      // Pairs with the release on installed; finished, error and removed release as well, so a run
      // that skips installed does not leave the button blocked.
      SetCloseBlocked(true);
      break;
    case installer::kStatusInstalling:
      installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", L"安装", name));
      // Puts the bar at the end of the task's share: 18 with a store app to follow, else 100.
      installing_progress_->SetValue(static_cast<int>(progress_weight_ * 100));
      break;
    case installer::kStatusInstalled:
      SetCloseBlocked(false);
      break;
    case installer::kStatusFinished: {
      SetCloseBlocked(false);
      const GlobalConfig& config = GlobalConfig::Instance();
      if (config.ShouldPullUpApp() && config.install_priority == 1) {
        // The task is done but the app is still to come: the store takes over, its notices move
        // the bar, and the window completes when the app is installed or the store process has
        // gone.
        installer::LaunchInstallAndNotice();
        WaitStoreExitAndComplete();
      } else {
        SwitchCard(current_card(), kCompleteCard, false);
      }
      break;
    }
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

void InstallWindow::HandleAppProgress(const installer::InstallerAppInstallState& state) {
  GlobalConfig& config = GlobalConfig::Instance();
  // Only the app this installer was started for moves the window.
  if (state.app_id != config.app_id) return;
  const std::wstring name = state.is_installing_engine ? L"虚拟化组件" : window_title_;
  const std::string& s = state.state;
  if (s == "app_downloading") {
    const std::optional<double> p = ParseAppProgress(state.progress);
    // An unusable progress text leaves the last text and bar on show.
    if (!p) return;
    const double w = progress_weight_;
    // Scales the app's fraction into the share the task left. With weight 0.18 and progress 0.5
    // this is (0.18 + 0.82 * 0.5) * 100 = 59; with weight 1 it stays at 100.
    const double value = (w + (1 - w) * *p) * 100;
    ShowProgressText(value, name);
    installing_progress_->SetValue(static_cast<int>(value));
  } else if (s == "app_download_complete") {
    if (config.app_type == 1) {
      installing_precent_label_->SetText(L"正在启动虚拟化组件，请稍候...");
    } else {
      ShowProgressText(100, name);
    }
  } else if (s == "app_install_start" || s == "app_installing") {
    installing_precent_label_->SetText(fmt::format(L"正在{}{}，请稍候...", L"安装", name));
  } else if (s == "app_install_complete") {
    SwitchCard(current_card(), kCompleteCard, false);
  } else if (s == "app_download_error" || s == "app_install_error") {
    config.install_priority = 0;
    SwitchCard(current_card(), kCompleteCard, false);
  } else if (s == "app_download_pause" || s == "app_download_removed" ||
             s == "tolvane_store_exit") {
    Close(1);
  }
}

// Also called straight from Exec, so it sets the card itself instead of relying on SwitchCard.
// Shortcuts are made before OnComplete, which ends the window.
void InstallWindow::ShowCompleteState() {
  SetCurrentCard(kCompleteCard, auto_complete_);
  ReportCompleteCardExposure(true, auto_complete_);
  installer::CreateShortcutsAfterInstall();
  OnComplete();
}

// Runs on its own, without waiting for a click. The launch comes before Exit, which ends the task
// and closes the window.
void InstallWindow::OnComplete() {
  base::ReportParams params;
  report::ReportClickLegacy(kCompleteCard, "complete_btn", true, params);
  if (GlobalConfig::Instance().pullup_type != 0) installer::LaunchAfterInstall();
  Exit();
}

void InstallWindow::WaitStoreExitAndComplete() {
  // The thread gets copies of the handle and the period, not this object, so it can outlive the
  // window.
  const platform::WindowHandle window = GetHWND();
  std::thread([window, period = store_poll_period_] {
    // Together with the sleep in the loop this puts the first look two periods after the launch,
    // leaving the store time to start; a process not yet there would count as gone.
    std::this_thread::sleep_for(period);
    do {
      std::this_thread::sleep_for(period);
    } while (base::GetProcessIdByName(L"TolvaneStore.exe") != 0);
    // The window acts on the UI thread; a window that is gone by then drops the message.
    platform::WindowMessage message;
    message.id = kStoreExitedMessage;
    platform::PostWindowMessage(window, std::move(message));
  }).detach();
}

void InstallWindow::ShowCarouselImage() { display_card_->SetBkImage(carousel_->PictureFor(0)); }

void InstallWindow::ShowCarousel(int index) {
  // The old button is dimmed before the new one is lit, so choosing the current picture again
  // leaves it lit.
  carousel_btns_[carousel_index_]->SetBkImage(L"img/carousel_disable_btn.png");
  // Keeps the index from 0 to 3: after picture 3 the timer passes 4, and 4 & 3 is 0.
  const int n = index & 3;
  carousel_btns_[n]->SetBkImage(L"img/carousel_enable_btn.png");
  display_card_->SetBkImage(carousel_->PictureFor(n));
  carousel_index_ = n;
}

// The choice goes only into the edit field; StartInstall moves it to the configuration.
void InstallWindow::OnClickButtonBrowse() {
  base::ReportParams params;
  report::ReportClick(kCustomCard, "browse_btn", params);
  const std::optional<std::wstring> chosen =
      platform::BrowseForFolder({GetHWND(), L"",
                                 platform::BIF_RETURNONLYFSDIRS | platform::BIF_DONTGOBELOWDOMAIN |
                                     platform::BIF_NEWDIALOGSTYLE});
  // Covers a cancelled dialog, and the first and last characters are read below, so an empty path
  // must stop here.
  if (!chosen || chosen->empty()) return;
  const auto native = platform::ToNative(*chosen);
  if (!native || !IsUsableFolder(*native)) return;
  const std::wstring path = chosen->back() == L'\\' ? *chosen + L"Tolvane" : *chosen + L"\\Tolvane";
  const wchar_t letter = (*chosen)[0];
  const GlobalConfig& config = GlobalConfig::Instance();
  if (!report::IsUsbDrive(letter) && report::IsNtfsOrRefsDrive(letter)) {
    install_path_edit_->SetText(path);
    const wchar_t ssd = config.recommended_ssd_drive;
    const bool on_ssd = std::find(config.ssd_drive_letters.begin(), config.ssd_drive_letters.end(),
                                  letter) != config.ssd_drive_letters.end();
    // The hint is advice and the path stays set. It needs a recommended SSD, say C, and a pick
    // such as D that is neither that drive nor on the list of SSD drives.
    if (ssd != 0 && ssd != letter && !on_ssd) {
      TinyMessageBox::Show(GetHWND(), "install_ssd_tip_card", current_card(), L"安装建议",
                           fmt::format(L"该目录位于机械硬盘{}盘，可能会导致应用出现卡顿、无响应，"
                                       L"建议选择固态硬盘{}盘，以获得更流畅的体验",
                                       letter, ssd),
                           group_, L"确定", L"");
    }
    return;
  }
  // Reached for a USB drive or one that is neither NTFS nor ReFS: the edit field keeps its former
  // path.
  TinyMessageBox::Show(GetHWND(), "removeable_tip_card", current_card(), L"安装建议",
                       fmt::format(L"该目录所在的{}盘是移动硬盘或者不是 NTFS "
                                   L"格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS "
                                   L"格式且为本地硬盘）",
                                   letter),
                       group_, L"确定", L"");
}

}  // namespace ui
