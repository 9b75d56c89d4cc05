// The events of a whole silent install as the collector receives them: the real
// TolvaneInstaller.exe as a child process in a fresh machine root, against a real gateway and
// archive server on 127.0.0.1, reporting to a collector of this test.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/machine.h"
#include "support/install_world/install_world.h"
#include "support/reports.h"
#include "support/run_process.h"
#include "support/temp_machine.h"

namespace {

using nlohmann::json;
using testing_support::ComponentRecipe;
using testing_support::ParamsInclude;
using testing_support::TempMachine;
using Keys = std::set<std::string>;

const Keys kInstallerCommon = {
    "appid",       "apptype",     "channel_id", "build_id",    "installer_version",
    "from_source", "new_install", "exp_id",     "sdk_product", "engine_type"};
// What the client adds to every report: 18 common parameters, 14 generated ones (A3 is both)
// and 33 getters, exp_id among them.
constexpr size_t kClientKeys = 18 + 14 + 33;

Keys KeysOf(const json& report) {
  Keys keys;
  for (const auto& [key, value] : report["params"].items()) keys.insert(key);
  return keys;
}

class InstallReportsTest : public ::testing::Test {
 protected:
  InstallReportsTest()
      : world_({.folder = machine_.scratch() / "world", .setup_program = DEMO_SETUP}) {
    json facts = TempMachine::DefaultFacts();
    facts["opengl"] = nullptr;
    facts["hypervisor_present"] = true;
    facts["processor"] = {{"vendor_id", "GenuineIntel"}, {"vmx", true}};
    facts["processor_features"] = {20, 21};
    facts["baseboard_vendor"] = "ASUSTeK COMPUTER INC.";
    machine_.WriteMachineJson(world_.MachineFacts(facts));
    collector_.PointMachine();
  }

  std::filesystem::path Program() const {
    const auto folder = platform::MachineRoot() / "drives/C/Users/tester/Downloads";
    std::filesystem::create_directories(folder);
    const auto path = folder / "TolvaneInstaller.exe";
    std::filesystem::copy_file(INSTALLER, path, std::filesystem::copy_options::skip_existing);
    return path;
  }

  TempMachine machine_{TempMachine::DefaultFacts()};
  testing_support::InstallWorld world_;
  testing_support::TestCollector collector_;
};

TEST_F(InstallReportsTest, EveryEventOfASilentInstallCarriesItsFullParameterSet) {
  ComponentRecipe store{.name = "TolvaneStore", .type = 1, .version = "5.0.1"};
  store.files = {{"TolvaneLauncher.exe", "launcher"},
                 {"Uninstall.exe", "uninstaller"},
                 {"resources/icon/apk.ico", "icon"}};
  store.setup = {{"registry",
                  {{{"key", "HKLM\\SOFTWARE\\Quorvel\\Tolvane\\Tolvane"},
                    {"name", "Version"},
                    {"data", "5.0.1"}}}}};
  world_.Add(store);
  world_.ServeAnswer("3.2.0.1");
  const auto result = testing_support::RunProcess(
      {Program().string(), "--mode=2", "--disable-self-update=1", "--engine-type=1"});
  ASSERT_EQ(result.exit_code, 0) << result.errors;

  // The run's events: the install steps, the machine report and the client-update request.
  const auto reports =
      collector_.WaitForReportsWhere(8, [](const json& r) { return r["code"] != "cgi_monitor"; });
  const auto requests = collector_.Reports("cgi_monitor");
  ASSERT_EQ(reports.size(), 8u);
  ASSERT_FALSE(requests.empty());

  const std::map<std::string, Keys> own = {
      {"common_action", {"state"}},
      {"installer_download_start", {}},
      {"installer_download_complete", {"error_code", "result"}},
      {"installer_install_start", {}},
      {"installer_install_complete", {"error_code", "result"}},
      {"installer_launch_store", {"result", "protocol"}},
  };
  for (const auto& r : reports) {
    const std::string code = r["code"];
    const Keys keys = KeysOf(r);
    if (code == "env_status") {
      EXPECT_EQ(keys.size(), 6 + kClientKeys);
      EXPECT_TRUE(ParamsInclude(r["params"], {{"source", "TolvaneInstaller.exe"},
                                              {"hyperv_state", "1"},
                                              {"vt_state", "1"},
                                              {"vt_support", "1"},
                                              {"ept_state", "1"},
                                              {"base_board_vendor", "ASUSTeKCOMPUTERINC."}}));
      EXPECT_FALSE(keys.count("appid"));  // the machine report takes no installer keys
      continue;
    }
    ASSERT_TRUE(own.count(code)) << code;
    EXPECT_EQ(keys.size(), own.at(code).size() + kInstallerCommon.size() + kClientKeys - 1)
        << code;  // exp_id is both an installer key and a getter
    for (const auto& key : own.at(code)) EXPECT_TRUE(keys.count(key)) << code << " " << key;
    for (const auto& key : kInstallerCommon) EXPECT_TRUE(keys.count(key)) << code << " " << key;
    EXPECT_TRUE(ParamsInclude(r["params"], {{"channel_id", "2000"},
                                            {"installer_version", "1.0.0.0"},
                                            {"new_install", "1"},
                                            {"engine_type", "1"},
                                            {"system_type", "windows"},
                                            {"biz_id", "Tolvane"}}))
        << code;
  }

  // The getters carry the state of each moment: the versions the install wrote show only in
  // the events after it.
  const json started = testing_support::FirstReport(reports, "installer_download_start");
  const json completed = testing_support::FirstReport(reports, "installer_install_complete");
  ASSERT_FALSE(started.is_null());
  ASSERT_FALSE(completed.is_null());
  EXPECT_EQ(started["params"]["main_version"], "1.0.0.0");
  EXPECT_EQ(started["params"]["tolvane_version"], "1.0.0.0");
  EXPECT_EQ(completed["params"]["main_version"], "3.2.0.1");
  EXPECT_EQ(completed["params"]["tolvane_version"], "5.0.1");
  EXPECT_EQ(completed["params"]["client_type"], "1");
  EXPECT_EQ(completed["params"]["result"], "0");

  for (const auto& r : requests) {
    EXPECT_EQ(KeysOf(r).size(), 4 + kClientKeys);  // a request that succeeded: the brief set
    EXPECT_TRUE(
        ParamsInclude(r["params"], {{"cgi_request_method", "Post"}, {"cgi_request_result", "0"}}));
  }
}

}  // namespace
