/*
 * Checks which registry keys, folders and settings the product works out from stored values and
 * from built-in defaults. Each test runs on its own temporary machine and calls Init on the shared
 * ProductPaths instance first; values written afterwards show up in the next getter call without
 * another Init. Many cases turn on which hive wins, the user's or the machine's, and on wrongly
 * typed values being passed over. Folder getters also create what they name, so the tests map the
 * Windows path to a native one and look on disk.
 */
#include "base/product_paths.h"

#include <gtest/gtest.h>

#include "base/registry.h"
#include "base/user_settings.h"
#include "platform/paths.h"
#include "platform/registry_store.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;
constexpr const wchar_t* kKey = L"SOFTWARE\\Quorvel\\Tolvane";

class ProductPathsTest : public ::testing::Test {
 protected:
  // The instance is a singleton that outlives each test, so it is initialised again every time.
  // machine_ is a member and therefore already exists when SetUp runs.
  void SetUp() override { paths().Init(L"Tolvane"); }
  static ProductPaths& paths() { return ProductPaths::Instance(); }
  // value() throws when the path cannot be mapped, which fails the test at that point.
  std::filesystem::path Native(const std::wstring& p) { return platform::ToNative(p).value(); }
  TempMachine machine_{TempMachine::DefaultFacts()};
};

// Nothing has been written yet, so these are the fallbacks: -1 stands for no client type, and the
// pre-download switch counts as on.
TEST_F(ProductPathsTest, DefaultsWithAnEmptyRegistry) {
  EXPECT_EQ(paths().product_key(), kKey);
  EXPECT_EQ(paths().GetInstallPath(), L"C:\\Program Files\\Quorvel\\Tolvane");
  EXPECT_EQ(paths().GetDataPath(), L"C:\\TolvaneData");
  EXPECT_EQ(paths().GetDataAppDir(), L"C:\\TolvaneData\\app");
  EXPECT_EQ(paths().GetMainVersion(), L"1.0.0.0");
  EXPECT_EQ(paths().GetChannelId(), 2000);
  EXPECT_EQ(paths().GetVersion(kComponentStore), L"1.0.0.0");
  EXPECT_EQ(GetClientType(), -1);
  EXPECT_FALSE(paths().IsApiDebugMode());
  EXPECT_EQ(GetAppStoreLaunchTime(), 0u);
  EXPECT_FALSE(paths().CheckClientInstalled());
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
}

TEST_F(ProductPathsTest, RegistryKeysOfEveryComponentType) {
  // Indexed by component type. Type 0 is the product key itself, and type 2 lies outside the
  // product's own tree.
  const wchar_t* expected[] = {
      kKey,
      L"SOFTWARE\\Quorvel\\Tolvane\\Tolvane",
      L"SOFTWARE\\TolvaneBox",
      L"SOFTWARE\\Quorvel\\Tolvane\\Image",
      L"SOFTWARE\\Quorvel\\Tolvane\\JnpeRuntime",
      L"SOFTWARE\\Quorvel\\Tolvane\\VxGamer",
      L"SOFTWARE\\Quorvel\\Tolvane\\XJApplet",
      L"SOFTWARE\\Quorvel\\Tolvane\\CorvalentRuntime",
  };
  for (int t = 0; t < 8; ++t) EXPECT_EQ(paths().GetRegistryKey(t), expected[t]) << t;
  EXPECT_EQ(paths().GetEnvKey(), L"SOFTWARE\\Quorvel\\Tolvane\\Env");
  EXPECT_EQ(paths().GetStoreSettingsKey(), L"SOFTWARE\\Quorvel\\Tolvane\\Settings\\TolvaneStore");
}

TEST_F(ProductPathsTest, ComponentFoldersFollowTheTables) {
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", L"D:\\Apps\\Tolvane"));
  // InstallPath points to drive D, so that drive is added to the default facts to let the folders
  // below it be created.
  machine_.WriteMachineJson([] {
    auto f = TempMachine::DefaultFacts();
    f["drives"].push_back({{"letter", "D"}, {"fs", "NTFS"}});
    return f;
  }());
  // Only the store component gets a version. The other versioned folders in the table therefore
  // end in the default 1.0.0.0.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, paths().GetRegistryKey(kComponentStore), L"Version",
                             L"2.0.0.1"));
  // Three components have a version folder at the end of their path, the rest do not. The box
  // component stays under C:\Program Files although InstallPath is on D. Type 0 and the types
  // outside the table, 8 and -1, give an empty path.
  struct Case {
    int type;
    std::wstring path;
  } cases[] = {
      {kComponentOther, L""},
      {kComponentStore, L"D:\\Apps\\Tolvane\\Application\\2.0.0.1"},
      {kComponentBox, L"C:\\Program Files\\TolvaneBox"},
      {kComponentImage, L"D:\\Apps\\Tolvane\\Image"},
      {kComponentJnpeRuntime, L"D:\\Apps\\Tolvane\\JnpeRuntime\\1.0.0.0"},
      {kComponentVxGamer, L"D:\\Apps\\Tolvane\\VXGamer"},
      {kComponentXJApplet, L"D:\\Apps\\Tolvane\\XJApplet\\1.0.0.0"},
      {kComponentPandrelLaunch, L"D:\\Apps\\Tolvane\\PandrelLaunch"},
      {8, L""},
      {-1, L""},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(paths().GetComponentPath(k.type), k.path) << k.type;
    // Asking for the path was enough to create the folder; nothing else in this test makes it.
    if (!k.path.empty()) {
      EXPECT_TRUE(std::filesystem::is_directory(Native(k.path)));
    }
  }
  EXPECT_FALSE(
      std::filesystem::exists(Native(L"D:\\Apps\\Tolvane\\Data")));  // type 0 created nothing
}

TEST_F(ProductPathsTest, VersionPrefersTheUserHiveUnlessItHoldsTheDefault) {
  const std::wstring key = paths().GetRegistryKey(kComponentStore);
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, key, L"Version", L"3.0.0.0"));
  EXPECT_EQ(paths().GetVersion(kComponentStore), L"3.0.0.0");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, L"Version", L"2.0.0.1"));
  EXPECT_EQ(paths().GetVersion(kComponentStore), L"2.0.0.1");
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, L"Version", L"1.0.0.0"));
  EXPECT_EQ(paths().GetVersion(kComponentStore), L"3.0.0.0");
}

TEST_F(ProductPathsTest, ApiDebugModeNeedsExactlyOneInEitherHive) {
  // An empty optional means the value is absent. {2, 1} is on because the machine hive holds a 1
  // even though the user hive holds something else; {0, 3} is off because a non-zero value is not
  // enough.
  struct Case {
    std::optional<uint64_t> hkcu, hklm;
    bool on;
  } cases[] = {{2, 1, true}, {1, 0, true}, {2, 0, false}, {std::nullopt, 1, true}, {0, 3, false}};
  for (const auto& k : cases) {
    // Each case starts from neither value; the first has none to delete.
    static_cast<void>(platform::registry::DeleteValue(HKEY_CURRENT_USER, kKey, L"api_debug_mode"));
    static_cast<void>(platform::registry::DeleteValue(HKEY_LOCAL_MACHINE, kKey, L"api_debug_mode"));
    if (k.hkcu) {
      ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, L"api_debug_mode", *k.hkcu));
    }
    if (k.hklm) {
      ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"api_debug_mode", *k.hklm));
    }
    EXPECT_EQ(paths().IsApiDebugMode(), k.on);
  }
}

TEST_F(ProductPathsTest, ClientTypeFallsBackToTheMachineHive) {
  // A string under a name that is read as a number is skipped as if absent, so the 7 in the
  // machine hive is used and not the 5.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, kKey, L"ClientType", L"5"));  // wrong type
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"ClientType", 7));
  EXPECT_EQ(GetClientType(), 7);

  // -1 is widened to 64 bits and stored as all ones in both hives. It reads back as -1, the same
  // answer as for a client type that was never set.
  EXPECT_TRUE(SetClientType(-1));
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, kKey, L"ClientType", 0), ~0ull);
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kKey, L"ClientType", 0), ~0ull);
  EXPECT_EQ(GetClientType(), -1);
}

// When the machine hive refuses the new type, the call fails as a whole and the user hive must
// keep its 3 rather than take the 9.
TEST_F(ProductPathsTest, RefusedMachineWriteLeavesTheUserClientTypeAlone) {
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, L"ClientType", 3));
  auto facts = TempMachine::DefaultFacts();
  facts["registry_readonly"] = {"HKLM"};
  // The facts are rewritten after the user value is stored and take effect on the running machine,
  // so only the calls that follow meet the read-only hive.
  machine_.WriteMachineJson(facts);
  EXPECT_FALSE(SetClientType(9));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kKey, L"ClientType", 0), 3u);
  EXPECT_FALSE(paths().SetExperimentId("exp-1"));
}

TEST_F(ProductPathsTest, ExperimentIdIsStoredAsText) {
  // The bytes E4 B8 AD are the UTF-8 form of U+4E2D. Getting that one character back shows the id
  // is decoded as UTF-8, not widened byte by byte.
  ASSERT_TRUE(paths().SetExperimentId("exp-\xE4\xB8\xAD"));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, L"ExperimentId", L""), L"exp-\u4e2d");
}

TEST_F(ProductPathsTest, ChannelIdIsTheLowHalfAsSigned) {
  // The low 32 bits of 0x1FFFFFFFF are 0xFFFFFFFF, which is -1 as a signed int; the 1 above them
  // is dropped.
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"ChannelId", 0x1FFFFFFFFull));
  EXPECT_EQ(paths().GetChannelId(), -1);
}

TEST_F(ProductPathsTest, ClientIsInstalledOnlyWithBothProgramsInItsVersionFolder) {
  ASSERT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, paths().GetRegistryKey(kComponentStore),
                             L"Version", L"2.1.0.0"));
  const auto folder = Native(L"C:\\Program Files\\Quorvel\\Tolvane\\Application\\2.1.0.0");
  // One of the two programs alone does not make the client installed.
  testing_support::WriteFile(folder / "TolvaneStore.exe", "x");
  EXPECT_FALSE(paths().CheckClientInstalled());
  std::filesystem::create_directories(folder / "Tolvane.exe");  // a folder of that name counts
  EXPECT_TRUE(paths().CheckClientInstalled());
}

TEST_F(ProductPathsTest, TempAndAppDataFoldersAreCreatedUnderTheMachineRoot) {
  // The root folder comes back with a trailing backslash, the named subfolders without one.
  // Callers that append a file name have to allow for that.
  EXPECT_EQ(paths().GetTempDir(TempFolder::kInstallResources),
            L"C:\\Users\\tester\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\install-resources");
  EXPECT_EQ(paths().GetTempDir(TempFolder::kRoot),
            L"C:\\Users\\tester\\AppData\\Local\\Temp\\Quorvel\\Tolvane\\");
  EXPECT_EQ(paths().GetAppDataDir(AppDataFolder::kDb),
            L"C:\\Users\\tester\\AppData\\Roaming\\Quorvel\\Tolvane\\db");
  // The getters run while this list is built, so the folders must already exist when the loop body
  // looks for them.
  for (const auto& p :
       {paths().GetTempDir(TempFolder::kInstallResources), paths().GetTempDir(TempFolder::kTips),
        paths().GetAppDataDir(AppDataFolder::kDb), paths().GetTempCompanyDir()}) {
    const auto native = Native(p);
    EXPECT_TRUE(std::filesystem::is_directory(native));
    // A prefix test: the native folder has to start with the machine's root, so nothing is created
    // in the real user's folders.
    EXPECT_EQ(native.string().rfind(machine_.root().string(), 0), 0u);
  }
  // Values outside the enumerations give an empty path.
  EXPECT_EQ(paths().GetTempDir(static_cast<TempFolder>(7)), L"");
  EXPECT_EQ(paths().GetAppDataDir(static_cast<AppDataFolder>(10)), L"");
}

TEST_F(ProductPathsTest, PreDownloadSwitchReadsOnlyQwords) {
  const std::wstring key = paths().GetStoreSettingsKey();
  // The text "0" has the wrong type and is ignored, so the switch keeps its default of 1. Only the
  // QWORD 0 turns it off.
  ASSERT_TRUE(RegWriteString(HKEY_CURRENT_USER, key, L"PreDownloadSwitch", L"0"));
  EXPECT_EQ(GetPreDownloadSwitch(), 1);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, key, L"PreDownloadSwitch", 0));
  EXPECT_EQ(GetPreDownloadSwitch(), 0);
  // The switch has no entry under this name in the table. The size check means that adding or
  // removing a default also needs a change here.
  EXPECT_EQ(DefaultUserSettings.count("predownloadswitch"), 0u);
  EXPECT_EQ(DefaultUserSettings.size(), 12u);
  EXPECT_EQ(DefaultUserListSettings.at(L"DisableAppNotificationList"), L"[]");
  EXPECT_EQ(DefaultAutoStartSettings.at("TolvaneAutoStartSwitch"), 1);
}

}  // namespace

}  // namespace base
