/*
 * Checks how GlobalConfig puts its settings together from defaults, a JSON text and command-line
 * options, and what it then writes to the registry. The fixture builds a small installer file,
 * with or without a JSON trailer, points the config at it and runs Init; the tests compare the
 * fields and the registry of a temporary machine. Later sources win: JSON replaces defaults, and
 * options replace JSON. Any machine state a test needs, such as an installed client, has to be in
 * place before Init runs.
 */
#include "installer/global_config.h"

#include <gtest/gtest.h>

#include "base/product_paths.h"
#include "base/registry.h"
#include "installer/install_config_trailer.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;
using testing_support::WriteFile;

const wchar_t* kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

class GlobalConfigTest : public ::testing::Test {
 protected:
  // Runs after machine_ has been constructed, so the product paths are set up with the temporary
  // machine already in place and before a config is built.
  void SetUp() override { base::ProductPaths::Instance().Init(L"Tolvane"); }

  // A config built from these options, reading its trailer from a file that carries `json`
  // (no trailer when empty).
  std::unique_ptr<GlobalConfig> Make(std::vector<std::string> args, const std::string& json = "") {
    // The program name goes first, as in argv, so callers list only the options.
    args.insert(args.begin(), "TolvaneInstaller.exe");
    auto config = std::make_unique<GlobalConfig>(args);
    // Has to be set before Init, which reads the trailer from this file. Tests that call Make
    // alone can set fields by hand without that step.
    config->trailer_file = machine_.scratch() / "TolvaneInstaller.exe";
    // The file is 64 filler bytes, then the JSON, then the trailer computed from that same JSON.
    // With an empty text only the filler is written.
    WriteFile(config->trailer_file,
              std::string(64, 'P') + (json.empty() ? "" : json + BuildInstallConfigTrailer(json)));
    return config;
  }

  std::unique_ptr<GlobalConfig> Init(std::vector<std::string> args, const std::string& json = "") {
    auto config = Make(std::move(args), json);
    config->Init();
    return config;
  }

  // Sets up what an installed client looks like: a version in the registry and the two programs in
  // a folder named after that same version. Call it before Init, which decides about its registry
  // writes by this state.
  static void MakeClientInstalled() {
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, std::wstring(kProductKey) + L"\\Tolvane",
                         L"Version", L"3.2.1");
    for (const char* name : {"TolvaneStore.exe", "Tolvane.exe"}) {
      // A static method cannot reach machine_, so the machine's root is taken from the
      // environment.
      WriteFile(std::filesystem::path(std::getenv("TOLVANE_MACHINE_ROOT")) /
                    "drives/C/Program Files/Quorvel/Tolvane/Application/3.2.1" / name,
                "exe");
    }
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(GlobalConfigTest, WithoutTrailerEveryDefaultStandsAndTheRegistryIsWritten) {
  auto c = Init({});
  EXPECT_EQ(c->channel_id, 2000u);
  EXPECT_EQ(c->install_mode, 0);
  EXPECT_EQ(c->install_config_json, "");
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 2000u);
  // The fallback text tells the two cases apart: a missing value would read as "absent", so an
  // empty result proves that InstallSource was written as an empty string.
  EXPECT_TRUE(
      base::RegReadString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"absent")
          .empty());
}

TEST_F(GlobalConfigTest, TrailerSetsTheConfigAndTheInstallSource) {
  const std::string json =
      R"({"channel_id": 100, "install_mode": 2, "carousel_image_url": ["u1", "u2"]})";
  auto c = Init({}, json);
  EXPECT_EQ(c->channel_id, 100u);
  EXPECT_EQ(c->install_mode, 2);
  EXPECT_EQ(c->install_config_json, json);
  EXPECT_EQ(c->install_config_json_copy, json);
  ASSERT_EQ(c->carousel_images.size(), 2u);
  EXPECT_EQ(c->carousel_images[1].url, "u2");
  EXPECT_FALSE(c->carousel_images[1].downloaded);
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 100u);
  // Widening byte by byte gives the right text only because this JSON is plain ASCII.
  EXPECT_EQ(base::RegReadString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""),
            std::wstring(json.begin(), json.end()));
}

TEST_F(GlobalConfigTest, FromSourceReplacesTheTrailerEvenWhenEmpty) {
  const std::string trailer_json = R"({"channel_id": 100})";
  auto c = Init({"--from-source", R"({"channel_id": 300})"}, trailer_json);
  EXPECT_EQ(c->channel_id, 300u);
  // The option is present with nothing after the equals sign, and that still counts: the channel
  // falls back to the default 2000 instead of the trailer's 100.
  c = Init({"--from-source="}, trailer_json);
  EXPECT_EQ(c->channel_id, 2000u);
  EXPECT_EQ(c->install_config_json, "");
}

TEST_F(GlobalConfigTest, FromSourceCopyHasIllFormedBytesReplaced) {
  // The byte FF cannot occur in UTF-8. The raw text keeps it, while the copy has the three bytes
  // EF BF BD, the encoding of U+FFFD, in its place.
  auto c = Init({"--from-source", "{\"app_id\": \"a\xff\"}"});
  EXPECT_EQ(c->install_config_json, "{\"app_id\": \"a\xff\"}");
  EXPECT_EQ(c->install_config_json_copy, "{\"app_id\": \"a\xEF\xBF\xBD\"}");
  EXPECT_EQ(c->app_id, "");  // the raw text is not valid JSON
}

TEST_F(GlobalConfigTest, ABadValueDiscardsTheWholeConfiguration) {
  // The channel id 100 is valid by itself, but the mode given as text makes the reader refuse
  // everything, so no half-applied configuration remains.
  auto c = Init({}, R"({"channel_id": 100, "install_mode": "2"})");
  EXPECT_EQ(c->channel_id, 2000u);
  EXPECT_EQ(c->install_mode, 0);
  EXPECT_TRUE(c->carousel_images.empty());
  // The text itself is kept and stored.
  EXPECT_EQ(c->install_config_json, R"({"channel_id": 100, "install_mode": "2"})");
}

TEST_F(GlobalConfigTest, OptionsOverrideTheJson) {
  // Both ways of giving a value are used, as a separate argument and after an equals sign. The
  // JSON sets the mode, channel and app id to other values, so those three show an option winning
  // over JSON and not just over a default.
  auto c = Init({"--mode",
                 "2",
                 "--force-channel=7",
                 "--app-id=com.a",
                 "--pullup-type=0",
                 "--show-install-tips=3",
                 "--disable-self-update",
                 "1",
                 "--full-install=0",
                 "--auto-start-market=0",
                 "--client-type=9",
                 "--create-desktop-link=0",
                 "--create-start-menu-link=0",
                 "--show-tray-icon=0",
                 "--engine-type=5",
                 "--install-action=1",
                 "--install-ui=1",
                 "--app-install-mode=3",
                 "--auto-authorize=1",
                 "--pseudo-protocol=tolvane://x?rid=r9",
                 "--sdk-product=sdk",
                 "--download-directory=D:\\下载"},
                R"({"channel_id": 100, "install_mode": 0, "app_id": "com.json"})");
  EXPECT_EQ(c->install_mode, 2);
  EXPECT_EQ(c->channel_id, 7u);
  EXPECT_EQ(c->app_id, "com.a");
  EXPECT_EQ(c->pullup_type, 0);
  // The option was given as 3, which counts as true.
  EXPECT_TRUE(c->show_install_tips);
  EXPECT_TRUE(c->disable_self_update);
  EXPECT_FALSE(c->full_install);
  EXPECT_EQ(c->auto_start_market, 0);
  EXPECT_EQ(c->client_type, 9);
  EXPECT_EQ(c->create_desktop_link, 0);
  EXPECT_EQ(c->create_start_menu_link, 0);
  EXPECT_EQ(c->show_tray_icon, 0);
  EXPECT_EQ(c->engine_type, 5);
  EXPECT_EQ(c->install_action, 1);
  EXPECT_EQ(c->install_ui, 1);
  // The option --app-install-mode feeds install_priority; install_mode comes from --mode and stays
  // 2.
  EXPECT_EQ(c->install_priority, 3);
  EXPECT_EQ(c->auto_authorize, 1);
  EXPECT_EQ(c->client_pseudo_protocol, "tolvane://x?rid=r9");
  EXPECT_EQ(c->pseudo_protocol_rid, "r9");
  EXPECT_EQ(c->sdk_product, "sdk");
  // Only the download folder follows the option, so it no longer lies under the data folder.
  EXPECT_EQ(c->download_dir, L"D:\\下载");
  EXPECT_EQ(c->install_dir, L"C:\\Program Files\\Quorvel\\Tolvane");  // no option moves these
  EXPECT_EQ(c->data_dir, L"C:\\TolvaneData");
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 7u);
}

TEST_F(GlobalConfigTest, ChannelIdKeepsItsLow32Bits) {
  // 4294967297 is 2^32 + 1, so dropping the upper 32 bits leaves 1 in the registry.
  Init({"--force-channel=4294967297"});
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"ChannelId", 0), 1u);
}

TEST_F(GlobalConfigTest, InstalledClientLeavesTheRegistryAlone) {
  MakeClientInstalled();
  auto c = Init({"--force-channel=7"});
  EXPECT_TRUE(c->IsClientInstalled());
  // The option still reaches the config; it is only the registry writes that an installed client
  // holds back.
  EXPECT_EQ(c->channel_id, 7u);
  EXPECT_FALSE(base::RegHasQwordValue(kProductKey, L"ChannelId"));
  EXPECT_EQ(base::RegReadString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L"absent"),
            L"absent");
}

TEST_F(GlobalConfigTest, PseudoProtocolValueIsCutOnceFromTheText) {
  // The same address stands in two keys, so the result shows that the text is cut at its first
  // occurrence and the second is left alone. The stored InstallSource is the cut text too.
  const std::string json = R"({"client_pseudo_protocol":"tolvane://p","extra_info":"tolvane://p"})";
  auto c = Init({}, json);
  EXPECT_EQ(c->install_config_json, R"({"client_pseudo_protocol":"","extra_info":"tolvane://p"})");
  EXPECT_EQ(c->install_config_json_copy, c->install_config_json);
  EXPECT_EQ(c->pseudo_protocol_rid, "");  // no "rid" in it
  EXPECT_EQ(base::RegReadString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallSource", L""),
            L"{\"client_pseudo_protocol\":\"\",\"extra_info\":\"tolvane://p\"}");
}

TEST_F(GlobalConfigTest, ShouldPullUpApp) {
  const struct {
    std::string app_id;
    int app_pullup_type;
    bool expected;
  } cases[] = {
      {"", 0, false},
      {"com.pcwmxsdk.install.x", 0, false},
      {"com.pcwmxsdk.install.", 0, false},
      {"COM.PCWMXSDK.INSTALL.x", 0, true},  // byte-wise, case-sensitive
      {"com.game", 2, false},
      {"com.game", 0, true},
      {"com.game", 1, true},
  };
  for (const auto& k : cases) {
    // Made without Init, so only the two fields set here differ between rows.
    auto c = Make({});
    c->app_id = k.app_id;
    c->app_pullup_type = k.app_pullup_type;
    EXPECT_EQ(c->ShouldPullUpApp(), k.expected) << k.app_id << " " << k.app_pullup_type;
  }
  auto c = Make({});
  // The source trace is compared with its case, so the lower-case spelling below is not
  // recognised.
  c->source_trace = "PcwmxSdk";
  EXPECT_TRUE(c->IsPcSdkSource());
  c->source_trace = "pcwmxsdk";
  EXPECT_FALSE(c->IsPcSdkSource());
}

}  // namespace

}  // namespace installer
