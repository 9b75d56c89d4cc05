// The SDK window, driven headless with the real modal loop: the app it installs for, its texts and
// verbs, the runtime's statuses posted from another thread, the store's progress of the app, and
// how it ends.
#include "ui/sdk_window.h"

#include <gtest/gtest.h>

#include "platform/paths.h"
#include "ui/app_detail_fetcher.h"
#include "window_test_support.h"

namespace ui {

namespace {

using platform::KitDriver;
using Click = platform::KitDriver::ClickResult;
using testing_support::GatewayReply;
using namespace ui_testing;

// This one id ties the tests together: it is the configured app, the key in the served detail and
// the default app of a store notice. Some expectations spell it out again, as the icon's file name
// and the pkgname of the store link do, so change them with it.
constexpr const char* kPackage = "com.example.game";

// By default the notice concerns the window's own app and no engine. Tests that need an engine
// notice set engine_name, app_type or is_installing_engine on the result.
installer::InstallerAppInstallState Progress(const std::string& state,
                                             const std::string& progress = "",
                                             const std::string& app_id = kPackage) {
  installer::InstallerAppInstallState s;
  s.app_id = app_id;
  s.state = state;
  s.progress = progress;
  s.is_installing_engine = false;
  return s;
}

// Each test queues steps on a KitDriver, then calls Run, which blocks in the window's modal loop
// until one of the steps or a posted status ends it. What a step posts from another thread is
// checked in the step after it, once the loop has had its turn.
class SdkWindowTest : public WindowTest {
 protected:
  // The configured name differs from the one in the served detail, so a test can tell by the text
  // alone which source the window used.
  SdkWindowTest() {
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.install_ui = 1;
    config.app_id = kPackage;
    config.display_name = "配置名";
    // The bytes are kept so that a test can compare them with the icon file the window saves.
    icon_ = PngBytes(104, 104);
    gateway_.Handle("/icon.png", testing_support::Always(GatewayReply::Ok(icon_, "image/png")));
    ServeDetail(3, gateway_.Url("/icon.png"));
  }

  // Answers the detail request with a single app, nested as data, apps, package name. The two icon
  // addresses differ on purpose: only downloader_icon leads to the local gateway, so a saved icon
  // equal to icon_ proves that this field was taken. The game type picks the verb: 3 gives 运行, 1
  // gives 安装.
  void ServeDetail(int game_type, const std::string& icon_url) {
    const nlohmann::json app = {{"pkg_name", kPackage},
                                {"app_name", "示例游戏"},
                                {"icon", "https://cdn.example/big.png"},
                                {"downloader_icon", icon_url},
                                {"game_type", game_type}};
    gateway_.Handle(kAppDetailPath, testing_support::Always(GatewayReply::Ok(nlohmann::json{
                                        {"data", {{"apps", {{kPackage, app}}}}}}.dump())));
  }

  // The driver must exist, with its steps queued, before this call, because Exec returns only when
  // the window has ended. The steps reach the window through window_, which is still null while
  // they are being queued and is set here before the first one runs. It stays set afterwards, so
  // tests can read labels and paths of the closed window.
  void Run(KitDriver& driver) {
    window_ = std::make_shared<SdkWindow>();
    window_->Exec();
    EXPECT_TRUE(driver.failures().empty()) << testing::PrintToString(driver.failures());
  }

  // The store's notices arrive on a messaging handler thread.
  void PostProgress(const std::vector<installer::InstallerAppInstallState>& notices) {
    // Joining before the return keeps the captured notices alive for the thread and makes sure
    // that all of them are handed over, in order, before the step goes on.
    std::thread([&] {
      for (const auto& n : notices) window_->OnAppProgress(n);
    }).join();
  }

  std::string icon_;
  std::shared_ptr<SdkWindow> window_;
};

// Follows the good path of the detail: name, icon and game type all replace what was configured,
// and the authorize option switches the install button on and off again.
TEST_F(SdkWindowTest, TheAppDetailNamesTheAppAndItsIconAndRunsInsteadOfInstalling) {
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    EXPECT_EQ(window_->GetWindowClassName(), L"tolvane_install_sdk");
    EXPECT_EQ(window_->ClientWidth(), 606);
    EXPECT_EQ(window_->ClientHeight(), 412);
    EXPECT_EQ(window_->GetTitle(), L"示例游戏");
    EXPECT_EQ(Text(window_.get(), "title_label"), L"是否运行【示例游戏】");
    EXPECT_EQ(Text(window_.get(), "content_label"),
              L"电脑上运行【示例游戏】需由澜屿匣舟提供移动应用引擎服务");
    EXPECT_EQ(Text(window_.get(), "app_name_label"), L"示例游戏");
    EXPECT_EQ(window_->FindControl("app_label")->GetBkImage(), window_->icon_path());
    EXPECT_EQ(Text(window_.get(), "install_btn"), L"运行");
    // Without auto_authorize the button starts disabled. The first click on the option enables it
    // and the second takes that back, pictures included.
    EXPECT_EQ(d.Click("install_btn"), Click::kDisabled);
    EXPECT_EQ(d.Click("authorize_option"), Click::kClicked);
    platform::Control* install = window_->FindControl("install_btn");
    EXPECT_EQ(install->GetNormalImage(), L"img/sdk_confirm_btn_normal.png");
    EXPECT_EQ(install->GetHotImage(), L"img/sdk_confirm_btn_hover.png");
    EXPECT_EQ(install->GetTextColor(), 0xFFFFFFFFu);
    EXPECT_EQ(install->GetText(), L"运行");
    EXPECT_EQ(d.Click("authorize_option"), Click::kClicked);
    EXPECT_EQ(install->GetNormalImage(), L"img/sdk_confirm_btn_disable.png");
    EXPECT_FALSE(install->IsEnabled());
    // Cancel ends the window without asking.
    EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
  });
  Run(driver);
  // The window writes the detail back into the shared configuration: the name replaces 配置名, and
  // app_type takes the game type 3.
  const installer::GlobalConfig& config = installer::GlobalConfig::Instance();
  EXPECT_EQ(config.display_name, "示例游戏");
  EXPECT_EQ(config.app_type, 3);
  EXPECT_EQ(window_->install_verb(), L"运行");
  // icon_path is a Windows path, so it is mapped to the test machine's real file before the bytes
  // are compared.
  EXPECT_EQ(testing_support::ReadFile(*platform::ToNative(window_->icon_path())), icon_);
  EXPECT_NE(window_->icon_path().find(L"install-resources\\com.example.game.png"),
            std::wstring::npos);
  EXPECT_TRUE(Records("message_boxes.jsonl").empty());
  const auto cancel = WaitForEvents("qv_clck", {{"element_id", "cancel_btn"}});
  ASSERT_EQ(cancel.size(), 1u);
  EXPECT_EQ(cancel[0]["page_id"], "popup_sdk_install");
  EXPECT_EQ(cancel[0]["card_id"], "install_start_card");
  // Shows and ends of the start card have to balance: four of the one, four of the other.
  const auto start = WaitForEvents("qv_imp", {{"card_id", "install_start_card"}}, 4);
  ASSERT_EQ(start.size(), 4u);
  EXPECT_EQ(WaitForEvents("qv_imp_end", {{"card_id", "install_start_card"}}, 4).size(), 4u);
}

// The three cases fail at different stages: an app id for which no detail is requested, a request
// answered with 500, and a good detail whose icon is missing. Only the last one gets its name from
// the detail; the default picture stays in all three.
TEST_F(SdkWindowTest, WithoutUsableDetailsOrIconTheConfiguredNameAndDefaultPictureStay) {
  const struct {
    const char* app_id;
    int detail_status;  // 0: the good answer
    std::string icon_url;
    bool asked;
    const wchar_t* title;
  } cases[] = {
      {"com.pcwmxsdk.install.tolvane", 0, "", false, L"配置名"},
      {kPackage, 500, "", true, L"配置名"},
      {kPackage, 0, gateway_.Url("/missing.png"), true, L"示例游戏"},
  };
  for (const auto& c : cases) {
    // The configuration is a singleton and a run may rewrite it, as the detail does with
    // display_name. Each case therefore starts from a reset and sets its own values again.
    ResetWindowConfig();
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.install_ui = 1;
    config.app_id = c.app_id;
    config.display_name = "配置名";
    if (c.detail_status) {
      gateway_.Handle(kAppDetailPath,
                      testing_support::Always(GatewayReply::Status(c.detail_status)));
    } else {
      // Game type 1 gives the verb 安装. The first two cases, which get no detail, expect the same
      // verb, so it is also the default.
      ServeDetail(1, c.icon_url);
    }
    // The gateway keeps its requests across the cases, so only the difference tells whether this
    // case asked.
    const size_t asked_before = gateway_.Requests(kAppDetailPath).size();
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      EXPECT_EQ(Text(window_.get(), "title_label"), std::wstring(L"是否安装【") + c.title + L"】");
      EXPECT_EQ(window_->FindControl("app_label")->GetBkImage(), L"img/sdk_wmx.png");
      EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
    });
    Run(driver);
    EXPECT_EQ(gateway_.Requests(kAppDetailPath).size() - asked_before, c.asked ? 1u : 0u)
        << c.app_id;
    EXPECT_TRUE(window_->icon_path().empty());
  }
  // The failed icon download of the last case must not leave a file behind either.
  EXPECT_FALSE(std::filesystem::exists(*platform::ToNative(
      base::ProductPaths::Instance().GetTempDir(base::TempFolder::kInstallResources) +
      L"\\com.example.game.png")));
}

// The icon is saved under the app id, so an id with path parts cannot name its file. The icon
// address served here is a good one, which leaves the id as the only reason why /icon.png is not
// requested; the name from the detail is still used.
TEST_F(SdkWindowTest, AnAppIdThatIsNoFileNameGetsItsNameButNoIcon) {
  installer::GlobalConfig::Instance().app_id = "../../evil";
  gateway_.Handle(kAppDetailPath, testing_support::Always(GatewayReply::Ok(nlohmann::json{
                                      {"data",
                                       {{"apps",
                                         {{"../../evil",
                                           {{"pkg_name", "../../evil"},
                                            {"app_name", "恶意"},
                                            {"icon", ""},
                                            {"downloader_icon", gateway_.Url("/icon.png")},
                                            {"game_type", 0}}}}}}}}.dump())));
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    EXPECT_EQ(Text(window_.get(), "app_name_label"), L"恶意");
    EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
  });
  Run(driver);
  EXPECT_TRUE(window_->icon_path().empty());
  EXPECT_TRUE(gateway_.Requests("/icon.png").empty());
}

// Walks through a whole install with both halves of the bar. install_priority 1 gives the runtime
// a weight of 0.6 and leaves 0.4 to the store, and auto_authorize makes the button clickable
// without the option.
TEST_F(SdkWindowTest, TheRuntimeFillsSixtyPercentAndTheStoreTheRestUntilTheAppIsInstalled) {
  installer::GlobalConfig::Instance().install_priority = 1;
  installer::GlobalConfig::Instance().auto_authorize = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    EXPECT_DOUBLE_EQ(window_->progress_weight(), 0.6);
    EXPECT_EQ(d.Click("install_btn"), Click::kClicked);
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_EQ(Text(window_.get(), "title_label"), L"【示例游戏】运行中");
    EXPECT_EQ(Text(window_.get(), "content_label"), L"移动应用引擎服务由澜屿匣舟提供");
    EXPECT_TRUE(window_->FindControl("installing_card")->IsShown());
    EXPECT_FALSE(window_->FindControl("install_start_card")->IsVisible());
    // The runtime's 50 percent is scaled by its weight: 50 * 0.6 = 30, shown as 30.00%.
    PostFromTaskThread(*window_, {Status(installer::kStatusDownloading, std::nullopt, 50.0)});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"30.00% 正在下载匣舟组件，请稍候...");
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 30);
    // The installing status carries 90.0, yet the bar stays at 30 and the text loses its
    // percentage: only the download moves the runtime's share. From here until the runtime has
    // finished, closing is blocked.
    PostFromTaskThread(*window_, {Status(installer::kStatusInstallBegin),
                                  Status(installer::kStatusInstalling, 2, 90.0)});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"), L"正在运行虚拟化组件，请稍候...");
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 30);
    EXPECT_TRUE(window_->close_blocked());
    PostFromTaskThread(*window_,
                       {Status(installer::kStatusInstalled), Status(installer::kStatusFinished)});
  });
  driver.Then([&](KitDriver&) {
    // With install_priority 1 the window stays for the store's download of the app.
    EXPECT_TRUE(window_->IsWindowVisible());
    EXPECT_FALSE(window_->close_blocked());
    // The store's fraction fills what the runtime left: 0.6 + 0.4 * 0.5 = 0.8, shown as 80.00%.
    PostProgress({Progress("app_downloading", "0.5")});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"80.00% 正在下载示例游戏，请稍候...");
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 80);
    // Another app (by case only), and progress texts that are no fraction, move nothing.
    PostProgress({Progress("app_downloading", "0.9", "COM.EXAMPLE.GAME"),
                  Progress("app_downloading", "abc"), Progress("app_downloading", "1.5"),
                  Progress("app_downloading", "nan"), Progress("app_downloading", "-0.1"),
                  Progress("app_downloading", "0.7x"), Progress("app_downloading", ""),
                  Progress("app_install_complete", "", "other.app")});
  });
  driver.Then([&](KitDriver&) {
    // The last notice of the batch reported a completed install, but for other.app. Had it been
    // taken for this app, the window would be gone by now.
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 80);
    EXPECT_TRUE(window_->IsWindowVisible());
    // For an engine notice the text comes from app_type, here 2, and not from the app's name. The
    // installing state also fills the bar to 100.
    auto engine = Progress("app_installing");
    engine.is_installing_engine = true;
    engine.app_type = 2;
    PostProgress({engine});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"正在运行语驿小程序组件，请稍候...");
    EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 100);
    PostProgress({Progress("app_install_complete")});
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());
  const auto install = WaitForEvents("qv_clck", {{"element_id", "install_btn"}});
  ASSERT_EQ(install.size(), 1u);
  // A real click is reported with legacy 0; the tests where the install starts without one expect
  // 1.
  EXPECT_EQ(install[0]["legacy"], "0");
  EXPECT_GE(WaitForEvents("qv_imp_end", {{"element_id", "none_element"}}).size(), 1u);
}

// Nothing sets install_priority here, so the runtime has the whole bar: its 50.0 shows as 50.00%,
// where the weight 0.6 made 30.00% of it. With no store download to wait for, kStatusFinished
// closes the window.
TEST_F(SdkWindowTest, WithoutTheStoresDownloadTheRuntimeFillsTheBarAndFinishingCloses) {
  installer::GlobalConfig::Instance().install_mode = 1;  // no click
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    EXPECT_EQ(window_->current_card(), "installing_card");
    PostFromTaskThread(*window_, {Status(installer::kStatusDownloading, 1, 50.0)});
  });
  driver.Then([&](KitDriver&) {
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"50.00% 正在下载匣舟组件，请稍候...");
    PostFromTaskThread(*window_, {Status(installer::kStatusFinished)});
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "install_btn"}, {"legacy", "1"}}).size(), 1u);
}

// One case is an error of the runtime, the others are store states. Each must end in the same text
// and colour, with the window still open for the user to close.
TEST_F(SdkWindowTest, FailuresOfTheRuntimeOrTheStoreShowOneRedTextAndKeepTheWindow) {
  const struct {
    bool runtime;
    const char* state;
  } cases[] = {{true, ""},
               {false, "app_download_error"},
               {false, "app_download_pause"},
               {false, "app_download_removed"},
               {false, "tolvane_store_exit"}};
  for (const auto& c : cases) {
    ResetWindowConfig();
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.install_ui = 1;
    config.app_id = kPackage;
    config.install_mode = 1;
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      AwaitGroup(d, *window_);
      if (c.runtime) {
        // The exit code is set before the status is posted, so it is in place when the window
        // thread handles the error.
        config.exit_code = 2;
        PostFromTaskThread(*window_, {Status(installer::kStatusError)});
      } else {
        PostProgress({Progress(c.state)});
      }
    });
    driver.Then([&](KitDriver& d) {
      platform::Control* label = window_->FindControl("installing_precent_label");
      EXPECT_EQ(label->GetText(), L"安装失败，请重新尝试下载") << c.state;
      EXPECT_EQ(label->GetTextColor(), 0xFFFF0055u);
      EXPECT_TRUE(window_->IsWindowVisible());
      // Unlike cancel on the start card, closing here asks first. The answer is a step of its own,
      // because the box has to be up before its button can be clicked.
      EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
    });
    driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked); });
    Run(driver);
  }
  // Counted after all five runs: the failures leave one qv_error between them, not one each.
  const auto errors = WaitForEvents("qv_error", {{"page_id", "popup_sdk_install"}});
  EXPECT_EQ(errors.size(), 1u);
}

TEST_F(SdkWindowTest, WithTheClientInstalledTheStoreGetsTheAppAndItsProgressFillsTheBar) {
  // The client has to be there before Run creates the window, since the window already shows the
  // installing card and has started the store when the first step looks.
  InstallStoreClient(machine_);
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    // No click and no install task: the installing card at once, and the app handed over.
    EXPECT_EQ(window_->current_card(), "installing_card");
    EXPECT_DOUBLE_EQ(window_->progress_weight(), 1.0);
    const auto runs = StartedPrograms(1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].dump().find("tolvane://app/callAppAutoAdaptiveEnv"), std::string::npos);
    EXPECT_NE(runs[0].dump().find("pkgname=com.example.game"), std::string::npos) << runs[0];
    PostProgress({Progress("app_downloading", "0.25")});
  });
  driver.Then([&](KitDriver&) {
    // With the whole bar the runtime's, every download notice shows 100.
    EXPECT_EQ(Text(window_.get(), "installing_precent_label"),
              L"100.00% 正在下载示例游戏，请稍候...");
    PostProgress({Progress("app_install_complete")});
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());
  EXPECT_EQ(WaitForEvents("qv_clck", {{"element_id", "install_btn"}, {"legacy", "1"}}).size(), 1u);
}

// Both notices are for the window's app and go out in one batch; the first names no engine, the
// second does, in mixed case. The window has to end on them, with no app_install_complete from the
// store.
TEST_F(SdkWindowTest, TheEngineDownloadCompleteOfRovazEndsTheWindowWithoutTheStore) {
  installer::GlobalConfig::Instance().install_mode = 1;
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window_);
    auto done = Progress("app_download_complete");
    done.engine_name = "ROVaz";
    PostProgress({Progress("app_download_complete"), done});
  });
  Run(driver);
  EXPECT_FALSE(window_->IsWindowVisible());
  // The closed window still holds its last state, so the final text and the full bar can be read
  // after Run.
  EXPECT_EQ(Text(window_.get(), "installing_precent_label"), L"正在运行示例游戏，请稍候...");
  EXPECT_EQ(window_->FindControl("installing_progress")->GetValue(), 100);
}

}  // namespace

}  // namespace ui
