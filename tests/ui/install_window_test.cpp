// The main installer window, driven headless with the real modal loop: its cards, the statuses
// posted from another thread as the install task posts them, the close blocking, the carousel
// and the install-folder choice, each with the events it reports.
#include "ui/install_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/process_utils.h"
#include "installer/install_exit_code.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/window_folder_dialog.h"
#include "ui/image_download.h"
#include "window_test_support.h"

namespace ui {

namespace {

using platform::KitDriver;
using Click = platform::KitDriver::ClickResult;
using testing_support::GatewayReply;
using namespace ui_testing;
using namespace std::chrono_literals;

// The facts are a parameter so that a derived fixture can describe another machine before the base
// class sets it up.
class InstallWindowTest : public WindowTest {
 protected:
  explicit InstallWindowTest(nlohmann::json facts = QuietFacts()) : WindowTest(std::move(facts)) {}

  // Builds the window as the entry point does and runs Exec with the driver's steps.
  void Run(KitDriver& driver) {
    // The window is built only here, after the steps have been queued. Steps therefore have to
    // reach it through the window_ member when they run, not copy the pointer beforehand. Tests
    // that loop over cases get a new window from each call.
    window_ = std::make_shared<InstallWindow>();
    window_->Exec();
    EXPECT_TRUE(driver.failures().empty()) << testing::PrintToString(driver.failures());
  }

  std::shared_ptr<InstallWindow> window_;
};

TEST_F(InstallWindowTest, TheStartCardAsksForTheAgreementBeforeInstalling) {
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    platform::Control* install = window_->FindControl("install_btn");
    EXPECT_EQ(window_->GetWindowClassName(), L"tolvane_install");
    EXPECT_EQ(window_->GetTitle(), L"澜屿匣舟");
    EXPECT_EQ(window_->ClientWidth(), 664);
    EXPECT_EQ(window_->ClientHeight(), 480);
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_EQ(window_->current_card(), "install_start_card");
    EXPECT_FALSE(window_->FindControl("title_tag_label")->IsVisible());
    EXPECT_FALSE(window_->FindControl("main_logo_tag_label")->IsVisible());
    EXPECT_EQ(window_->FindControl("mini_btn")->GetPadding(), (platform::KitRect{498, 16, 0, 0}));
    EXPECT_TRUE(window_->FindControl("main_logo_card")->IsVisible());
    EXPECT_EQ(Text(window_.get(), "feedback_label"), L"加群反馈：987654321");
    // Without the agreement the click is turned down and the card stays. The disabled state also
    // has its own picture.
    EXPECT_EQ(d.Click("install_btn"), Click::kDisabled);
    EXPECT_EQ(install->GetNormalImage(), L"img/main_btn_disable.png");

    // The click takes effect at once: the same step can read the new configuration value and the
    // enabled button.
    EXPECT_EQ(d.Click("authorize_option"), Click::kClicked);
    EXPECT_TRUE(window_->FindControl("authorize_option")->IsSelected());
    EXPECT_EQ(installer::GlobalConfig::Instance().agreement_accepted, 1);
    EXPECT_TRUE(install->IsEnabled());
    EXPECT_EQ(install->GetNormalImage(), L"img/main_btn_normal.png");
    EXPECT_EQ(install->GetHotImage(), L"img/main_btn_hover.png");
    EXPECT_EQ(install->GetTextColor(), 0xFFFFFFFFu);

    EXPECT_EQ(d.Click("agreement_label"), Click::kClicked);
    EXPECT_EQ(d.Click("policy_label"), Click::kClicked);
    EXPECT_EQ(d.Click("install_btn"), Click::kClicked);
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_FALSE(window_->FindControl("install_start_card")->IsVisible());
    EXPECT_TRUE(window_->FindControl("installing_card")->IsShown());
    EXPECT_TRUE(window_->FindControl("installing_display_card")->IsShown());
    EXPECT_EQ(window_->FindControl("display_card")->GetBkImage(), L"img/carousel_0.png");
    // No task is held here: the test plays the install task.
    PostFromTaskThread(*window_, {Status(installer::kStatusFinished)});
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());

  const auto pages = Records("opened_pages.jsonl");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0]["url"], kTermsPageUrl);
  EXPECT_EQ(pages[1]["url"], kPrivacyPageUrl);
  // The two links have different control names but report the same element_id, so two events are
  // expected under it.
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "terms_label"}}, 2).size(), 2u);
  EXPECT_EQ(
      WaitForEvents("qv_clck", {{"element_id", "authorize_option"}, {"setup", "enable"}}).size(),
      1u);
  const auto install = WaitForEvents("qv_clck", {{"element_id", "install_btn"}});
  ASSERT_EQ(install.size(), 1u);
  EXPECT_EQ(install[0]["card_id"], "install_start_card");
  EXPECT_EQ(install[0]["setup_create_desktop_link"], "enable");
  // The start card was shown with legacy 0 and left; the installing card was shown and left.
  const std::map<std::string, std::string> start_card = {{"card_id", "install_start_card"},
                                                         {"legacy", "0"}};
  // One showing of the start card gives six qv_imp events and, when it is left, six qv_imp_end
  // events. The progress test counts twelve for its two runs.
  EXPECT_EQ(WaitForEvents("qv_imp", start_card, 6).size(), 6u);
  EXPECT_EQ(WaitForEvents("qv_imp_end", start_card, 6).size(), 6u);
  const auto installing_end = WaitForEvents(
      "qv_imp_end", {{"card_id", "installing_card"}, {"page_id", "popup_install"}}, 4);
  ASSERT_EQ(installing_end.size(), 4u);
  EXPECT_EQ(installing_end[0]["error_code"], "0");
  EXPECT_TRUE(installing_end[0].contains("duration_time"));
  // No step clicks a complete button. The finished status reports that click by itself, marked
  // with legacy 1.
  const auto complete = WaitForEvents("qv_clck", {{"element_id", "complete_btn"}});
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["legacy"], "1");
  EXPECT_EQ(WaitForEvents("qv_imp", {{"card_id", "install_complete_card"}}, 3).size(), 3u);
}

TEST_F(InstallWindowTest, TheInstallButtonFollowsTheKindOfInstallAndTheAutoAuthorizeOption) {
  // An app id gives the app look only if neither the source nor the id itself points to the SDK.
  // The second option works separately: with 1 the box starts ticked and the button is enabled. So
  // the second case ends in img/main_app_btn_normal.png and the third in img/main_btn_disable.png.
  const struct {
    const char* app_id;
    const char* source_trace;
    int auto_authorize;
    bool app_look;
  } cases[] = {
      {"", "", 1, false},
      {"com.example.app", "", 1, true},
      {"com.example.app", "PcwmxSdk", 0, false},  // an SDK source installs the product itself
      {"com.pcwmxsdk.install.x", "", 0, false},
  };
  for (const auto& c : cases) {
    // The configuration is shared by the whole process, so each case resets it first and then sets
    // its own values. Setting them before the reset would risk losing them.
    ResetWindowConfig();
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.app_id = c.app_id;
    config.source_trace = c.source_trace;
    config.display_name = "示例应用";
    config.auto_authorize = c.auto_authorize;
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      platform::Control* install = window_->FindControl("install_btn");
      const std::wstring kind = c.app_look ? L"main_app_btn" : L"main_btn";
      EXPECT_EQ(window_->FindControl("authorize_option")->IsSelected(), c.auto_authorize != 0);
      EXPECT_EQ(install->IsEnabled(), c.auto_authorize != 0) << c.app_id;
      EXPECT_EQ(install->GetNormalImage(),
                L"img/" + kind + (c.auto_authorize ? L"_normal.png" : L"_disable.png"));
      EXPECT_EQ(install->GetTextColor(), c.auto_authorize ? 0xFFFFFFFFu : 0xFFA9A9A9u);
      EXPECT_EQ(install->GetTextPadding().left, c.app_look ? 25 : 0);
      EXPECT_EQ(window_->FindControl("app_logo_card")->IsVisible(), c.app_look);
      EXPECT_EQ(window_->FindControl("main_logo_card")->IsVisible(), !c.app_look);
      if (c.app_look) {
        EXPECT_EQ(Text(window_.get(), "app_install_name_label"), L"示例应用");
        EXPECT_EQ(Text(window_.get(), "app_install_tips_label"),
                  L"安装澜屿匣舟，在电脑端使用示例应用");
      }
      // Close asks the user first, unlike Exit. The quit box it opens is then the top window, and
      // the next step answers it.
      window_->Close(0);
    });
    driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked); });
    // Cancelling must leave the window open and able to ask again, so it is closed a second time
    // and confirmed.
    driver.Then([&](KitDriver&) {
      EXPECT_TRUE(window_->IsWindowVisible());
      window_->Close(0);
    });
    driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked); });
    Run(driver);
  }
  // Each quit box named the window's product.
  const auto boxes = Records("message_boxes.jsonl");
  // Four cases with two boxes each, one cancelled and one confirmed.
  ASSERT_EQ(boxes.size(), 8u);
  // This box belongs to the first case, which has no app id but does have a display name. The
  // question uses the display name even though the window has the product's own look.
  EXPECT_EQ(boxes[0]["content"], "确定要退出安装示例应用程序吗？");
  EXPECT_EQ(boxes[0]["box_card"], "quit_install_card");
  EXPECT_EQ(boxes[0]["source_card"], "install_start_card");
}

TEST_F(InstallWindowTest, TheCustomCardGrowsTheWindowAndItsOptionsSetTheConfiguration) {
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    EXPECT_EQ(Text(window_.get(), "install_path_edit"), L"C:\\Program Files\\Quorvel\\Tolvane");
    // The button and the label beside it both switch the card open or shut. Opening takes the
    // height from 480 to 580, and closing has to give back the height, the background and the
    // arrow picture.
    EXPECT_EQ(d.Click("expand_btn"), Click::kClicked);
    EXPECT_EQ(window_->current_card(), "custom_install_card");
    EXPECT_EQ(window_->ClientHeight(), 580);
    EXPECT_EQ(window_->FindControl("main_card")->GetBkImage(), L"img/bkg_custom_install.png");
    EXPECT_EQ(window_->FindControl("expand_btn")->GetNormalImage(),
              L"img/expand_up_btn_normal.png");
    EXPECT_TRUE(window_->FindControl("custom_install_card")->IsShown());

    EXPECT_EQ(d.Click("expand_label"), Click::kClicked);
    EXPECT_EQ(window_->current_card(), "install_start_card");
    EXPECT_EQ(window_->ClientHeight(), 480);
    EXPECT_EQ(window_->FindControl("main_card")->GetBkImage(), L"img/bkg_main.png");
    EXPECT_EQ(window_->FindControl("expand_btn")->GetNormalImage(),
              L"img/expand_down_btn_normal.png");
    EXPECT_FALSE(window_->FindControl("custom_install_card")->IsVisible());

    EXPECT_EQ(d.Click("expand_btn"), Click::kClicked);
    // One click turns the desktop link off, and desktop_link_chosen records that the user has
    // decided. The auto start option is clicked twice, so its value ends where it began, but both
    // clicks are reported.
    EXPECT_EQ(d.Click("desktop_link_option"), Click::kClicked);
    EXPECT_EQ(d.Click("auto_start_option"), Click::kClicked);
    EXPECT_EQ(d.Click("auto_start_option"), Click::kClicked);
    EXPECT_EQ(d.Click("start_menu_option"), Click::kClicked);
    // This refers to the shared instance and is not a copy, so it shows the values after the
    // clicks above.
    const installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    EXPECT_EQ(config.create_desktop_link, 0);
    EXPECT_EQ(config.desktop_link_chosen, 1);
    EXPECT_EQ(config.auto_start_market, 1);
    EXPECT_EQ(config.create_start_menu_link, 0);

    EXPECT_EQ(d.Click("authorize_option"), Click::kClicked);
    EXPECT_EQ(d.Click("install_btn"), Click::kClicked);
    // Installing straight from the open custom card also has to shrink the window again, since the
    // installing card uses the smaller height.
    EXPECT_EQ(window_->ClientHeight(), 480);
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_FALSE(window_->FindControl("custom_install_card")->IsVisible());
    window_->Exit();
  });
  Run(driver);

  const auto setups = WaitForEvents("qv_clck", {{"card_id", "custom_install_card"}}, 4);
  ASSERT_EQ(setups.size(), 4u);
  // The events are compared without regard to their order. A multiset still shows a doubled event,
  // which a set would hide.
  std::multiset<std::string> seen;
  for (const auto& e : setups)
    seen.insert(e["element_id"].get<std::string>() + "=" + e["setup"].get<std::string>());
  EXPECT_EQ(seen,
            (std::multiset<std::string>{"desktop_link_option=disable", "auto_start_option=disable",
                                        "auto_start_option=enable", "start_menu_option=disable"}));
  const auto install = WaitForEvents("qv_clck", {{"element_id", "install_btn"}});
  ASSERT_EQ(install.size(), 1u);
  // The install event carries the options as they stood at the click: the two switched off, and
  // auto start on again after its second click.
  EXPECT_EQ(install[0]["setup_create_start_menu_link"], "disable");
  EXPECT_EQ(install[0]["setup_create_desktop_link"], "disable");
  EXPECT_EQ(install[0]["setup_auto_start_market"], "enable");
  // Opened twice, closed twice (once back to the start card, once to the installing card).
  EXPECT_EQ(WaitForEvents("qv_imp", {{"element_id", "browse_btn"}}, 2).size(), 2u);
  const auto ends = WaitForEvents("qv_imp_end", {{"element_id", "desktop_link_option"}}, 2);
  ASSERT_EQ(ends.size(), 2u);
  // Two clicks went to the button and one to the label. The label's click is reported under the
  // button's id, which makes three.
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "expand_btn"}}, 3).size(), 3u);
}

TEST_F(InstallWindowTest, ProgressTextsAndBarFollowTheStatusesForBothWeights) {
  // With priority 1 the installer's own work fills only the first 18 points of the bar, so a
  // download at 50 percent shows 50 × 0.18 = 9 and the finished download 18. With priority 0 it
  // has the whole bar: 50, then 100. The text shows the scaled number too.
  const struct {
    int install_priority;
    const wchar_t* download_text;
    int download_bar;
    int install_bar;
  } cases[] = {
      {1, L"9.00% 正在下载匣舟组件，请稍候...", 9, 18},
      {0, L"50.00% 正在下载匣舟组件，请稍候...", 50, 100},
  };
  for (const auto& c : cases) {
    ResetWindowConfig();
    installer::GlobalConfig::Instance().install_priority = c.install_priority;
    installer::GlobalConfig::Instance().install_mode = 1;  // installs without a click
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      EXPECT_EQ(window_->current_card(), "installing_card");
      PostFromTaskThread(
          *window_, {Status(installer::kStatusStarted), Status(installer::kStatusDownloadBegin),
                     Status(installer::kStatusDownloading, std::nullopt, 50.0)});
    });
    // Statuses are posted to the window from another thread, so what they change is read in the
    // following step, not right after the post.
    driver.Then([&](KitDriver&) {
      EXPECT_EQ(Text(window_.get(), "installing_precent_label"), c.download_text);
      EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), c.download_bar);
      PostFromTaskThread(
          *window_, {Status(installer::kStatusDownloaded), Status(installer::kStatusInstallBegin),
                     Status(installer::kStatusInstalling, 3)});
    });
    // During setup the text names the component and has no percentage, and the bar stays where the
    // finished download left it.
    driver.Then([&](KitDriver& d) {
      EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
                L"正在安装Android子系统，请稍候...");
      EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), c.install_bar);
      // While setup runs the button is hidden as well as the closing blocked, so the click never
      // reaches it. The installed status undoes both.
      EXPECT_TRUE(window_->close_blocked());
      EXPECT_EQ(d.Click("close_btn"), Click::kHidden);
      PostFromTaskThread(*window_, {Status(installer::kStatusInstalled)});
    });
    driver.Then([&](KitDriver&) {
      EXPECT_FALSE(window_->close_blocked());
      EXPECT_TRUE(window_->FindControl("close_btn")->IsShown());
      PostFromTaskThread(*window_, {Status(installer::kStatusFinished)});
    });
    Run(driver);
  }
  // Started without a click, the start card is shown and left with legacy 1, once per case.
  EXPECT_EQ(
      WaitForEvents("qv_imp", {{"card_id", "install_start_card"}, {"legacy", "1"}}, 12).size(),
      12u);
  EXPECT_EQ(
      WaitForEvents("qv_imp_end", {{"card_id", "install_start_card"}, {"legacy", "1"}}, 12).size(),
      12u);
}

TEST_F(InstallWindowTest, AnErrorShowsItsTextInRedAndGivesTheCloseButtonBack) {
  // The exit code picks the text: the first two codes give the network message and the others the
  // general one. The last case arrives as a removed status instead of an error and must look the
  // same to the user.
  const struct {
    int exit_code;
    const wchar_t* text;
    int status;
  } cases[] = {
      {installer::kExitDownloadFailed, L"网络下载失败，请检查网络后重新安装",
       installer::kStatusError},
      {installer::kExitClientUpdateAnswerUnusable, L"网络下载失败，请检查网络后重新安装",
       installer::kStatusError},
      {installer::kExitSetupFailed, L"安装失败，请重试", installer::kStatusError},
      {installer::kExitDownloadStopped, L"安装失败，请重试", installer::kStatusRemoved},
  };
  for (const auto& c : cases) {
    ResetWindowConfig();
    installer::GlobalConfig::Instance().install_mode = 1;
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      // The second status blocks closing, so the error that follows has a block to lift.
      PostFromTaskThread(*window_, {Status(installer::kStatusDownloading, 1, 40.0),
                                    Status(installer::kStatusInstallBegin)});
    });
    // The window picks its text from the exit code when it handles the status. The code must
    // therefore be set before the post, or the window could read the old value.
    driver.Then([&](KitDriver&) {
      EXPECT_TRUE(window_->close_blocked());
      installer::GlobalConfig::Instance().exit_code = c.exit_code;  // the task writes it first
      PostFromTaskThread(*window_, {Status(c.status)});
    });
    driver.Then([&](KitDriver& d) {
      platform::Control* label = window_->FindControl("installing_precent_label");
      EXPECT_EQ(label->GetText(), c.text);
      EXPECT_EQ(label->GetTextColor(), 0xFFFF0055u);
      // The bar and the carousel stay as they were.
      EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 40);
      EXPECT_EQ(window_->current_card(), "installing_card");
      EXPECT_FALSE(window_->close_blocked());
      // Unblocking does not mean closing without a question: the click opens the quit box, which
      // the next step confirms.
      EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
    });
    driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked); });
    Run(driver);
    // Events of earlier cases are still on record, so the filter includes the exit code, which
    // differs from case to case. Exactly one error event may exist for it.
    const auto errors = WaitForEvents(
        "qv_error", {{"error_code", std::to_string(c.exit_code)}, {"card_id", "installing_card"}});
    EXPECT_EQ(errors.size(), 1u) << c.exit_code;
  }
}

TEST_F(InstallWindowTest, AnInstalledProductCompletesAtOnceWithoutShowingTheWindow) {
  // The store has to be installed before the window is created and run, because the window decides
  // from it whether there is anything to do.
  InstallStoreClient(machine_);
  auto window = std::make_shared<InstallWindow>();
  window->Exec();  // no modal loop runs: there is no driver, and none is needed
  EXPECT_FALSE(window->IsWindowVisible());
  EXPECT_EQ(installer::GlobalConfig::Instance().exit_code, 0);
  EXPECT_NE(WaitForLog("tolvane already install").find("]: tolvane already install"),
            std::string::npos);
  // The shortcuts as configured, and the store opened on its window.
  EXPECT_FALSE(std::filesystem::is_empty(machine_.root() / "drives/C/Users/tester/Desktop"));
  const auto runs = StartedPrograms(1);
  ASSERT_EQ(runs.size(), 1u);
  // The store is started with an address that brings up its window, not with a bare command.
  EXPECT_NE(runs[0].dump().find("tolvane://client/windowActive"), std::string::npos) << runs[0];
  const auto launch = WaitForEvents("installer_launch_store", {{"result", "1"}});
  ASSERT_EQ(launch.size(), 1u);
  const auto complete = WaitForEvents("qv_clck", {{"element_id", "complete_btn"}});
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["legacy"], "1");
  EXPECT_EQ(
      WaitForEvents("qv_imp", {{"card_id", "install_complete_card"}, {"legacy", "1"}}, 3).size(),
      3u);
  // The start card never came up, so it must not have been reported as shown either.
  EXPECT_TRUE(WaitForEvents("qv_imp", {{"card_id", "install_start_card"}}, 0).empty());
}

// Builds one notice as the store sends it. The progress is a fraction written as text, such as
// "0.5", and may be left empty. The default app id is the one the app-install test configures, so
// a notice counts unless another id is given.
installer::InstallerAppInstallState AppNotice(const std::string& state,
                                              const std::string& progress = "",
                                              const std::string& app_id = "com.example.app") {
  installer::InstallerAppInstallState s;
  s.app_id = app_id;
  s.state = state;
  s.progress = progress;
  s.is_installing_engine = false;
  return s;
}

TEST_F(InstallWindowTest, InAnAppInstallTheStoresDownloadFillsTheRestOfTheBar) {
  installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  config.app_id = "com.example.app";
  config.display_name = "示例应用";
  config.install_priority = 1;
  config.install_mode = 1;
  KitDriver driver;
  // Sends the notices from a thread other than the window's. The join ensures that they have been
  // handed over in order before the step ends, and makes the captures by reference valid.
  auto post = [&](const std::vector<installer::InstallerAppInstallState>& notices) {
    std::thread([&] {
      for (const auto& n : notices) window_->OnAppProgress(n);
    }).join();
  };
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    // The installer's own part ends; the window stays for the store's download of the app.
    PostFromTaskThread(*window_, {Status(installer::kStatusDownloading, 1, 100.0),
                                  Status(installer::kStatusFinished)});
  });
  // The installer's full 100 percent is only 18 points here. With an app still to come, the
  // finished status must not end the window.
  driver.Then([&](KitDriver&) {
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 18);
    post({AppNotice("app_downloading", "0.5")});
  });
  driver.Then([&](KitDriver&) {
    // The store's download has the remaining 82 points: 18 + 0.5 × 82 = 59.
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"59.00% 正在下载示例应用，请稍候...");
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 59);
    // Another app, and progress that is no fraction from 0 to 1, move nothing.
    post({AppNotice("app_downloading", "0.9", "com.other.app"),
          AppNotice("app_install_complete", "", "com.other.app"),
          AppNotice("app_downloading", "abc"), AppNotice("app_downloading", "2"),
          AppNotice("app_downloading", "inf")});
  });
  // Had it been accepted, "2" would have given 18 + 2 × 82 = 182. The other app's completion must
  // not close the window either.
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 59);
    EXPECT_TRUE(window_->IsWindowVisible());
    // The same state has two texts. With the engine flag set, the label names the virtualization
    // component instead of the app.
    auto engine = AppNotice("app_installing");
    engine.is_installing_engine = true;
    post({engine});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"), L"正在安装虚拟化组件，请稍候...");
    // The store paused the app: closing is not blocked, so the user is asked.
    post({AppNotice("app_download_pause")});
  });
  // The box was opened by the notice itself, without a click on the window. Cancelling it leaves
  // the window waiting for the store.
  driver.Then([](KitDriver& d) {
    EXPECT_EQ(d.TopWindow()->GetWindowClassName(), L"tolvane_install_messagebox");
    EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
  });
  driver.Then([&](KitDriver&) {
    EXPECT_TRUE(window_->IsWindowVisible());
    // A failed app download ends the window without another question, which is why no step answers
    // a box after this one.
    post({AppNotice("app_download_error")});
  });
  Run(driver);
  EXPECT_EQ(config.install_priority, 0);  // the store's failure ends the app's part
  EXPECT_EQ(Records("message_boxes.jsonl").size(), 1u);
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "complete_btn"}}).size(), 1u);
}

TEST_F(InstallWindowTest, ClosingIsBlockedDuringSetupUntilTheUnblockTimerFires) {
  installer::GlobalConfig::Instance().install_mode = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    PostFromTaskThread(*window_, {Status(installer::kStatusInstallBegin)});
  });
  driver.Then([&](KitDriver&) {
    // The button is both hidden and disabled, but a close request can still come by another way,
    // so Close itself has to respect the block.
    EXPECT_FALSE(window_->FindControl("close_btn")->IsVisible());
    EXPECT_FALSE(window_->FindControl("close_btn")->IsEnabled());
    window_->Close(0);  // Alt+F4
  });
  driver.Then([&](KitDriver& d) {
    // Dropped silently: no box, the window stays.
    EXPECT_EQ(d.TopWindow(), window_.get());
    EXPECT_TRUE(window_->IsWindowVisible());
    // With no component list the timer still waits one component's 20 seconds.
    d.AdvanceClock(19999ms);
    EXPECT_TRUE(window_->close_blocked());
    d.AdvanceClock(1ms);
    EXPECT_FALSE(window_->close_blocked());
    EXPECT_TRUE(window_->FindControl("close_btn")->IsShown());
    // A second block lasts until the next unblocking status: the timer runs once per window.
    PostFromTaskThread(*window_, {Status(installer::kStatusInstallBegin)});
  });
  driver.Then([&](KitDriver& d) {
    // This is three times the 20 seconds, so a timer started again by the second block would have
    // fired by now.
    d.AdvanceClock(60000ms);
    EXPECT_TRUE(window_->close_blocked());
    PostFromTaskThread(*window_, {Status(installer::kStatusInstalled)});
  });
  driver.Then([&](KitDriver& d) {
    EXPECT_FALSE(window_->close_blocked());
    EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
  });
  // The quit box: its own close button keeps the window, then confirming ends it.
  driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("close_btn"), Click::kClicked); });
  // Closing the box by its own button counts as a no, so the installer window is on top again and
  // can be asked once more.
  driver.Then([&](KitDriver& d) {
    EXPECT_EQ(d.TopWindow(), window_.get());
    EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
  });
  driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked); });
  Run(driver);
  EXPECT_EQ(Records("message_boxes.jsonl").size(), 2u);
  // Three clicks went to a button of this name, but one was on the quit box. The filter on the
  // installing card leaves the two made on the main window.
  EXPECT_EQ(
      WaitForEvents("qv_clck", {{"element_id", "close_btn"}, {"card_id", "installing_card"}}, 2)
          .size(),
      2u);
  const auto confirm = WaitForEvents("qv_clck", {{"element_id", "confirm_btn"}});
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(confirm[0]["duration_time"], "0");
}

TEST_F(InstallWindowTest, AfterAnAppInstallTheWindowWaitsUntilTheStoreHasExited) {
  installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  config.app_id = "com.example.app";
  config.install_priority = 1;
  config.install_mode = 1;
  // A store client that runs until the test ends it.
  const auto folder = machine_.root() / "drives/C/Store";
  std::filesystem::create_directories(folder);
  // The demo program is copied under the store's file name because running programs are looked up
  // by that name. Its setup.json has to be written before the start and keeps it alive for 60 s,
  // longer than the test needs.
  std::filesystem::copy_file(DEMO_SETUP, folder / "TolvaneStore.exe");
  std::ofstream(folder / "setup.json") << R"({"sleep_ms": 60000})";
  std::unique_ptr<platform::Process> store;
  ASSERT_EQ(platform::StartProcess({L"C:\\Store\\TolvaneStore.exe", L"", L""}, &store), 0u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The store must be visible in the process list before the window starts looking, or the watcher
  // could take it as already gone and complete at once. The wait gives up after 10 s.
  while (base::GetProcessIdByName(L"TolvaneStore.exe") == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  KitDriver driver;
  driver.set_stall_grace(10s);
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    // The short period is set before the finished status is posted, since that status starts the
    // watch. At 20 ms, the 300 ms pause in the next step leaves room for about fifteen looks.
    window_->set_store_poll_period(20ms);
    PostFromTaskThread(*window_, {Status(installer::kStatusFinished)});
  });
  // The watcher looks several times while the store runs.
  driver.Then([](KitDriver&) { std::this_thread::sleep_for(300ms); });
  driver.Then([&](KitDriver&) {
    // The installer's part has finished, yet the card, the window and the priority stay unchanged
    // for as long as the store runs.
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_EQ(config.install_priority, 1);
    // The store ends; the watcher's notice completes the window.
    EXPECT_TRUE(store->Terminate());
    EXPECT_TRUE(store->Wait(5000));
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());
  EXPECT_EQ(config.install_priority, 0);
  EXPECT_FALSE(WaitForEvents("qv_imp_end", {{"card_id", "installing_card"}}).empty());
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "complete_btn"}}).size(), 1u);
}

TEST_F(InstallWindowTest, AStopFromAnotherProcessEndsTheWindowWithoutAsking) {
  installer::GlobalConfig::Instance().install_mode = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    // The join holds the window's own thread inside this step until Exit returns. Exit therefore
    // must not wait for that thread, or the two would block each other.
    AwaitGroup(d, *window_);
    // A messaging handler thread runs the stop request.
    std::thread([&] { window_->Exit(); }).join();
  });
  Run(driver);
  EXPECT_TRUE(window_->exiting());
  EXPECT_EQ(Records("message_boxes.jsonl").size(), 0u);
  // A stop still reports the card as left, with the same four events as a normal finish.
  EXPECT_EQ(WaitForEvents("qv_imp_end", {{"card_id", "installing_card"}}, 4).size(), 4u);
}

TEST_F(InstallWindowTest, TheCarouselTurnsEveryFiveSecondsAndJumpsToAClickedDot) {
  installer::GlobalConfig::Instance().install_mode = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    // Reads the picture of one dot afresh on each call. After a turn, the old dot must be off as
    // well as the new one on.
    auto dot = [&](int i) {
      return window_->FindControl("carousel_" + std::to_string(i) + "_btn")->GetBkImage();
    };
    platform::Control* display = window_->FindControl("display_card");
    EXPECT_EQ(display->GetBkImage(), L"img/carousel_0.png");
    d.AdvanceClock(5000ms);
    EXPECT_EQ(window_->carousel_index(), 1);
    EXPECT_EQ(display->GetBkImage(), L"img/carousel_1.png");
    EXPECT_EQ(dot(0), L"img/carousel_disable_btn.png");
    EXPECT_EQ(dot(1), L"img/carousel_enable_btn.png");
    // A click jumps straight to the chosen picture and has to clear the dot that was lit, not
    // merely the one next to it.
    EXPECT_EQ(d.Click("carousel_3_btn"), Click::kClicked);
    EXPECT_EQ(window_->carousel_index(), 3);
    EXPECT_EQ(display->GetBkImage(), L"img/carousel_3.png");
    EXPECT_EQ(dot(1), L"img/carousel_disable_btn.png");
    d.AdvanceClock(5000ms);  // the timer runs on from the clicked picture
    // There are four pictures, numbered 0 to 3, so the turn after 3 goes back to 0.
    EXPECT_EQ(window_->carousel_index(), 0);
    EXPECT_EQ(dot(0), L"img/carousel_enable_btn.png");
    EXPECT_EQ(dot(3), L"img/carousel_disable_btn.png");
    // Ten seconds are two turns, from 0 to 2, so a long step of the clock may not be counted as a
    // single turn.
    d.AdvanceClock(10000ms);
    EXPECT_EQ(window_->carousel_index(), 2);
    window_->Exit();
  });
  Run(driver);
}

TEST_F(InstallWindowTest, AllDownloadedPicturesReplaceTheBuiltInOnesAndAnyFailureKeepsThemAll) {
  // The replies each break one rule. The text has the right content type but is no picture, the
  // missing one carries a good picture under status 404, and the huge one starts with a good
  // picture but exceeds kMaxImageBytes by the picture's own size. The plain http address names the
  // same picture that is accepted through the gateway's own URL.
  const std::string png = PngBytes(664, 355);
  gateway_.Handle("/a.png", testing_support::Always(GatewayReply::Ok(png, "image/png")));
  gateway_.Handle("/b.png", testing_support::Always(GatewayReply::Ok(png, "image/png")));
  gateway_.Handle("/text.png",
                  testing_support::Always(GatewayReply::Ok("no picture", "image/png")));
  gateway_.Handle("/missing.png", testing_support::Always(GatewayReply::Status(404, png)));
  gateway_.Handle("/huge.png", testing_support::Always(GatewayReply::Ok(
                                   png + std::string(kMaxImageBytes, '\0'), "image/png")));
  const std::string plain_http = "http://127.0.0.1:" + std::to_string(gateway_.port()) + "/a.png";
  const struct {
    std::vector<std::string> paths;  // gateway paths, or a full URL
    std::string app_id;
    const wchar_t* folder;
    bool replaced;
  } cases[] = {
      {{"/a.png", "/b.png"}, "com.example.app", L"2000_com.example.app", true},
      {{"/a.png", "/text.png", "/b.png"}, "", L"2000_Tolvane", false},
      {{"/a.png", "/missing.png"}, "", L"2000_Tolvane", false},
      {{"/a.png", "/huge.png"}, "", L"2000_Tolvane", false},
      {{"/a.png", plain_http}, "", L"2000_Tolvane", false},
  };
  const std::wstring resources =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources);
  for (const auto& c : cases) {
    std::vector<installer::CarouselImage> images;
    // An entry that starts with a slash becomes a gateway address. Anything else is used as a full
    // URL.
    for (const auto& p : c.paths) images.push_back({false, p[0] == '/' ? gateway_.Url(p) : p, L""});
    auto carousel = std::make_shared<CarouselImages>(images);
    // A file of an earlier run is cleared away with its folder.
    const std::wstring folder = resources + L"\\" + c.folder;
    // The old file is put into the very folder the download will use, named by the number passed
    // to Download and the app id, or by Tolvane if the id is empty.
    testing_support::WriteFile(*platform::ToNative(folder + L"\\stale.png"), png);
    carousel->Download(2000, c.app_id);
    EXPECT_FALSE(std::filesystem::exists(*platform::ToNative(folder + L"\\stale.png")));
    // The target path is filled in for failed pictures too, so downloaded is what tells whether a
    // file is there.
    const auto snapshot = carousel->Snapshot();
    for (size_t i = 0; i < snapshot.size(); ++i) {
      const std::wstring path = folder + L"\\carousel_" + std::to_wstring(i) + L".png";
      EXPECT_EQ(snapshot[i].local_path, path);
      // Only a good picture stays on disk.
      EXPECT_EQ(std::filesystem::exists(*platform::ToNative(path)), snapshot[i].downloaded)
          << c.paths[i];
    }
    // Replacement is all or nothing across the list. In the second case the first and third
    // pictures are good and stay on disk, yet the four slots show the built-in ones. In the first
    // case slots 0 and 1 are replaced, while 2 and 3, which have no download, stay built-in.
    for (int n = 0; n < 4; ++n) {
      const bool own = c.replaced && n < static_cast<int>(c.paths.size());
      EXPECT_EQ(carousel->PictureFor(n),
                own ? folder + L"\\carousel_" + std::to_wstring(n) + L".png"
                    : L"img/carousel_" + std::to_wstring(n) + L".png")
          << n;
    }
  }
}

TEST_F(InstallWindowTest, AnAppIdThatIsNoFolderNameDownloadsNothingAndDeletesNothing) {
  const std::wstring resources =
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources);
  // Download clears its folder before it fetches, and the folder's name contains the app id. An id
  // with path parts therefore has to be refused before anything is cleared, and this file would
  // show a deletion in the parent folder.
  const auto keep = *platform::ToNative(resources + L"\\keep.txt");
  testing_support::WriteFile(keep, "mine");
  for (const char* app_id : {"..", "../..", "a/b", "a\\b", "x\\..\\..", "名字"}) {
    CarouselImages carousel({{false, gateway_.Url("/a.png"), L""}});
    carousel.Download(2000, app_id);
    EXPECT_FALSE(carousel.Snapshot()[0].downloaded) << app_id;
    EXPECT_TRUE(std::filesystem::exists(keep)) << app_id;
  }
  // The refusal comes before the network is used, so the gateway has seen no request at all.
  EXPECT_TRUE(gateway_.Requests("/a.png").empty());
}

TEST_F(InstallWindowTest, TheWindowShowsTheDownloadedPicturesWhileInstalling) {
  gateway_.Handle("/a.png",
                  testing_support::Always(GatewayReply::Ok(PngBytes(664, 355, 0.9), "image/png")));
  installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  // The list has to be in the configuration before Run builds the window, which starts the
  // download from it.
  config.carousel_images = {{false, gateway_.Url("/a.png"), L""}};
  config.install_mode = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    // The pictures arrive on their own time, so the step waits for the carousel to finish.
    // Clicking a dot earlier could still show the built-in picture.
    ASSERT_TRUE(d.WaitFor([&] { return window_->carousel()->finished(); }));
    EXPECT_EQ(d.Click("carousel_0_btn"), Click::kClicked);
    const std::wstring picture = window_->FindControl("display_card")->GetBkImage();
    EXPECT_NE(picture.find(L"2000_Tolvane\\carousel_0.png"), std::wstring::npos);
    // Only one picture was downloaded, so the second slot keeps its built-in one. A short list
    // does not count as a failure.
    EXPECT_EQ(d.Click("carousel_1_btn"), Click::kClicked);
    EXPECT_EQ(window_->FindControl("display_card")->GetBkImage(), L"img/carousel_1.png");
    window_->Exit();
  });
  Run(driver);
}

// The install-folder choice on a machine with a solid-state C, a hard disk D and a FAT32 USB
// stick E.
class FolderChoiceTest : public InstallWindowTest {
 protected:
  // The facts go to the base class before this object's own members exist, which is why Facts is
  // static. The folders are created afterwards, inside the machine that the base class has set up,
  // so that the picker has something to list.
  FolderChoiceTest() : InstallWindowTest(Facts()) {
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.recommended_ssd_drive = L'C';
    config.ssd_drive_letters = {L'C'};
    for (const char* folder : {"drives/D/Games", "drives/D/Work", "drives/E/Stick"}) {
      std::filesystem::create_directories(machine_.root() / folder);
    }
  }

  static nlohmann::json Facts() {
    nlohmann::json facts = QuietFacts();
    facts["drives"] = {
        {{"letter", "C"},
         {"type", "fixed"},
         {"fs", "NTFS"},
         {"bus", "nvme"},
         {"ssd", true},
         {"disk", 0}},
        {{"letter", "D"},
         {"type", "fixed"},
         {"fs", "NTFS"},
         {"bus", "sata"},
         {"ssd", false},
         {"disk", 1}},
        {{"letter", "E"},
         {"type", "removable"},
         {"fs", "FAT32"},
         {"bus", "usb"},
         {"ssd", false},
         {"disk", 2}},
    };
    return facts;
  }

  // Inside a step with the picker on top: walks to `path` by clicking as a user does, then OK.
  static void Choose(KitDriver& d, const std::vector<std::wstring>& items) {
    // The items are the row texts on the way down, outermost first. Pages are not turned, so each
    // folder has to be on the first page of its list.
    for (const auto& item : items) {
      bool clicked = false;
      // The scan stops after a click because the rows then show the content of the opened folder.
      // Going on could click a subfolder of the same name.
      for (int row = 0; row < platform::kFolderDialogRows && !clicked; ++row) {
        const std::string name = "folder_item_" + std::to_string(row);
        if (d.TopWindow()->FindControl(name)->GetText() == item) {
          EXPECT_EQ(d.Click(name), Click::kClicked);
          clicked = true;
        }
      }
      // A failed ASSERT leaves only this function, with OK not clicked and the picker still open.
      ASSERT_TRUE(clicked) << "no folder " << testing::PrintToString(item);
    }
    EXPECT_EQ(d.Click("ok_btn"), Click::kClicked);
  }

  // Opens the custom card and clicks browse; the picker and the box are answered by `steps`.
  void Browse(const std::vector<KitDriver::Step>& steps) {
    // The click on browse opens the picker, and the given steps then run in order on whatever
    // window is on top. A list that leaves a box or the picker unanswered would make the closing
    // step run too early.
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      EXPECT_EQ(d.Click("expand_btn"), Click::kClicked);
      EXPECT_EQ(d.Click("browse_btn"), Click::kClicked);
    });
    for (const auto& step : steps) driver.Then(step);
    driver.Then([&](KitDriver&) {
      // The text is read while the window is still up and kept in edit_, so that tests can check
      // it after Run has returned.
      edit_ = Text(window_.get(), "install_path_edit");
      window_->Exit();
    });
    Run(driver);
  }

  std::wstring edit_;
};

TEST_F(FolderChoiceTest, AFolderOnAHardDiskIsTakenWithAdviceToUseTheSolidStateDrive) {
  Browse({[](KitDriver& d) {
            EXPECT_EQ(d.TopWindow()->GetWindowClassName(), L"tolvane_folder_dialog");
            // The picker starts at the list of drives, where there is no path to hand back yet.
            EXPECT_EQ(d.Click("ok_btn"), Click::kDisabled);  // the computer is no folder
            Choose(d, {L"本地磁盘 (D:)", L"Games"});
          },
          [](KitDriver& d) {
            EXPECT_EQ(d.TopWindow()->GetWindowClassName(), L"tolvane_install_messagebox");
            EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked);
          }});
  // The product's folder name is added to the chosen folder: D:\Games becomes D:\Games\Tolvane.
  // The box is advice only, so the choice stands after it.
  EXPECT_EQ(edit_, L"D:\\Games\\Tolvane");
  const auto boxes = Records("message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["box_card"], "install_ssd_tip_card");
  EXPECT_EQ(boxes[0]["source_card"], "custom_install_card");
  EXPECT_EQ(boxes[0]["title"], "安装建议");
  EXPECT_EQ(boxes[0]["content"],
            "该目录位于机械硬盘D盘，可能会导致应用出现卡顿、无响应，建议选择固态硬盘C盘，以获得更流"
            "畅的体验");
  EXPECT_EQ(boxes[0]["confirm"], "确定");
  // The empty text means that the box has no cancel choice, so the user can only take note of it.
  EXPECT_EQ(boxes[0]["cancel"], "");
  EXPECT_EQ(boxes[0]["xj_number"], kFetchedGroupNumber);
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "browse_btn"}}).size(), 1u);
  // Nothing was created while browsing.
  EXPECT_FALSE(std::filesystem::exists(machine_.root() / "drives/D/Games/Tolvane"));
}

TEST_F(FolderChoiceTest, TheSolidStateDriveItselfIsTakenWithoutAdvice) {
  Browse({[](KitDriver& d) { Choose(d, {L"本地磁盘 (C:)"}); }});
  // A drive root already ends in a backslash, so the product folder is joined without adding a
  // second one.
  EXPECT_EQ(edit_, L"C:\\Tolvane");
  EXPECT_TRUE(Records("message_boxes.jsonl").empty());
}

TEST_F(FolderChoiceTest, AUsbStickIsRefusedAndTheFolderStaysAsItWas) {
  Browse({[](KitDriver& d) {
            Choose(d, {L"可移动磁盘 (E:)", L"Stick"});
          },
          [](KitDriver& d) { EXPECT_EQ(d.Click("close_btn"), Click::kClicked); }});
  EXPECT_EQ(edit_, L"C:\\Program Files\\Quorvel\\Tolvane");
  const auto boxes = Records("message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["box_card"], "removeable_tip_card");
  EXPECT_EQ(boxes[0]["content"],
            "该目录所在的E盘是移动硬盘或者不是 NTFS "
            "格式分区，可能会导致安装失败，建议选择其他硬盘分区（NTFS 格式且为本地硬盘）");
}

TEST_F(FolderChoiceTest, CancellingThePickerChangesNothing) {
  Browse({[](KitDriver& d) {
    // The drives are listed as C, D, E, so row 1 is D. Going up from a drive root leads back to
    // the list of drives, not to a folder.
    EXPECT_EQ(d.Click("folder_item_1"), Click::kClicked);  // into D:
    EXPECT_EQ(d.Click("up_btn"), Click::kClicked);
    EXPECT_EQ(d.TopWindow()->FindControl("path_label")->GetText(), L"此电脑");
    EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
  }});
  EXPECT_EQ(edit_, L"C:\\Program Files\\Quorvel\\Tolvane");
  EXPECT_TRUE(Records("message_boxes.jsonl").empty());
}

}  // namespace

}  // namespace ui
