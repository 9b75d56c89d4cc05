// The store's URLs, the readers of the install configuration behind them, and the store's
// shortcuts, without a store: the launch itself fails here (no store is installed), which leaves
// the URL it was given to look at.
#include "installer/store_launch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "installer/global_config.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;

// GlobalConfig is one object for the whole process, so what a test changes would reach the next
// one. The constructor sets the fields the URLs are built from, and the destructor puts back the
// configuration text and the three launch flags. `machine_` is declared before `saved_json_`, so
// the temporary machine exists before the constructor's body runs and outlives the destructor's.
class StoreLaunchTest : public ::testing::Test {
 protected:
  StoreLaunchTest() : saved_json_(config().install_config_json) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    config().channel_id = 2000;
    config().app_id = "com.game";
    config().app_type = 3;
    config().client_type = 4;
  }
  ~StoreLaunchTest() override {
    config().install_config_json = saved_json_;
    config().pullup_type = 1;
    config().install_priority = 0;
    config().app_pullup_type = 0;
  }
  static GlobalConfig& config() { return GlobalConfig::Instance(); }

  TempMachine machine_{TempMachine::DefaultFacts()};
  const std::string saved_json_;
};

TEST_F(StoreLaunchTest, TheConfigurationsExtraTextsAreReadAsJsonText) {
  // An object comes back as compact JSON text, and a text comes back still quoted and escaped. The
  // channel is read only from an object whose `apk_channel` is a text, so the quoted form and the
  // number 7 both give "". A configuration that is empty, not JSON or not an object gives "" for
  // all three.
  const struct {
    const char* config;
    const char* extra;
    const char* report;
    const char* apk_channel;
  } cases[] = {
      {R"({"extra_info":{"apk_channel":"abc"},"report_info":{"k":1}})", R"({"apk_channel":"abc"})",
       R"({"k":1})", "abc"},
      {R"({"extra_info":"{\"apk_channel\":\"abc\"}"})", R"("{\"apk_channel\":\"abc\"}")", "", ""},
      {R"({"extra_info":{"apk_channel":7}})", R"({"apk_channel":7})", "", ""},
      {R"({"other":1})", "", "", ""},
      {"[1,2]", "", "", ""},
      {"", "", "", ""},
      {"not json", "", "", ""},
  };
  for (const auto& c : cases) {
    config().install_config_json = c.config;
    EXPECT_EQ(GetExtraInfo(), c.extra) << c.config;
    EXPECT_EQ(GetReportInfo(), c.report) << c.config;
    EXPECT_EQ(GetApkChannel(), c.apk_channel) << c.config;
  }
}

TEST_F(StoreLaunchTest, TheAppUrlCarriesItsFlagsAndItsTextsEncoded) {
  config().install_config_json = R"({"extra_info":{"a":"b c"},"report_info":{"r":"&"}})";
  // `silent` is 1 when `pullup_type` is 2 or `install_priority` is 1, and 0 only in the last row,
  // where neither holds. `app_pullup_type` is sent as 1 for the value 2 and as 0 for the values 0
  // and 1.
  const struct {
    int pullup_type, install_priority, app_pullup_type;
    const char* silent;
    const char* app_pullup;
  } cases[] = {
      {2, 0, 2, "silent=1", "app_pullup_type=1"},
      {2, 1, 1, "silent=1", "app_pullup_type=0"},
      {0, 1, 0, "silent=1", "app_pullup_type=0"},
      {0, 0, 2, "silent=0", "app_pullup_type=1"},
  };
  for (const auto& c : cases) {
    config().pullup_type = c.pullup_type;
    config().install_priority = c.install_priority;
    config().app_pullup_type = c.app_pullup_type;
    std::string url;
    EXPECT_FALSE(LaunchAppAutoAdaptive(url));  // no store to start
    EXPECT_EQ(url, std::string("tolvane://app/callAppAutoAdaptiveEnv?wmx_downloader_channel_id="
                               "2000&pkgname=com.game&game_type=3&extra_info=") +
                       base::UrlEncode(R"({"a":"b c"})") +
                       "&report_info=" + base::UrlEncode(R"({"r":"&"})") + "&" + c.silent + "&" +
                       c.app_pullup + "&client_type=4");
  }
  // The expected URLs above use UrlEncode themselves, so they would still match if it let "&"
  // through. This line checks that it does not.
  EXPECT_EQ(base::UrlEncode(R"({"r":"&"})").find('&'), std::string::npos);

  // An app id from the command line cannot add keys of its own.
  config().app_id = "com.game&silent=1";
  std::string url;
  EXPECT_FALSE(LaunchAppAutoAdaptive(url));
  // "&" becomes %26 and "=" becomes %3D, so the whole id stays the value of `pkgname` and the next
  // real key is `game_type`.
  EXPECT_NE(url.find("&pkgname=com.game%26silent%3D1&game_type=3&"), std::string::npos) << url;
  config().app_id = "com.game";

  // `install_priority` is still 0 from the last row above, so `silent` depends on `pullup_type`
  // alone here.
  for (int pullup : {2, 1}) {
    config().pullup_type = pullup;
    std::string url;
    EXPECT_FALSE(LaunchWindowActive(url));
    EXPECT_EQ(url, "tolvane://client/windowActive?wmx_downloader_channel_id=2000&report_info=" +
                       base::UrlEncode(R"({"r":"&"})") + (pullup == 2 ? "&silent=1" : "&silent=0") +
                       "&client_type=4");
  }
}

TEST_F(StoreLaunchTest, TheDesktopLinkIsNamedAfterTheClientTypeAndRemembered) {
  // Static, so that the lambda can reach it without a capture; cleared first because it would keep
  // its entries if the test ran again in the same process.
  static std::vector<ShortcutInfo> made;
  made.clear();
  auto record = [](ShortcutInfo& info, bool update_only) {
    EXPECT_FALSE(update_only);
    made.push_back(info);
    return true;
  };
  const std::wstring env = base::ProductPaths::Instance().GetEnvKey() + L"\\Values";
  ASSERT_TRUE(base::SetClientType(4));
  EXPECT_TRUE(CreateStoreShortcut(record, 4));
  EXPECT_EQ(base::RegReadString(base::HKEY_CURRENT_USER, env, L"LastLnk", L"<none>"), L"<none>");
  // The special name needs both the stored client type 4 and the argument 2. The call before has 4
  // and 4, the one after has 1 and 2, and both get the general name. The remembered text leaves
  // out ".lnk".
  EXPECT_TRUE(CreateStoreShortcut(record, 2));
  EXPECT_EQ(base::RegReadString(base::HKEY_CURRENT_USER, env, L"LastLnk", L""),
            L"匣舟：小游戏盒子");
  ASSERT_TRUE(base::SetClientType(1));
  EXPECT_TRUE(CreateStoreShortcut(record, 2));

  ASSERT_EQ(made.size(), 3u);
  EXPECT_EQ(made[0].link_file_path, L"澜屿匣舟-畅玩手机软件游戏.lnk");
  // The argument of CreateStoreShortcut goes into --from, not the stored client type. The space at
  // the end is part of the text.
  EXPECT_EQ(made[0].arguments, L"--from \"4\" --launch-proc-name \"TolvaneStore.exe\" ");
  EXPECT_EQ(made[1].link_file_path, L"匣舟：小游戏盒子.lnk");
  EXPECT_EQ(made[1].arguments, L"--from \"2\" --launch-proc-name \"TolvaneStore.exe\" ");
  EXPECT_EQ(made[2].link_file_path, L"澜屿匣舟-畅玩手机软件游戏.lnk");
  for (const auto& info : made) {
    EXPECT_EQ(info.target_path,
              base::ProductPaths::Instance().GetComponentDir(base::kComponentStore) +
                  L"\\TolvaneLauncher.exe");
    EXPECT_EQ(info.description, L"");
    EXPECT_EQ(info.icon_location, L"");
  }
}

}  // namespace

}  // namespace installer
