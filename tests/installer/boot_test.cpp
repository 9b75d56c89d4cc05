/*
 * Checks what the installer does around its start: the named mutexes that keep a second instance
 * out, the id saved to the registry, the removal of the work folder, the firewall rule and the
 * environment report. The calls run inside the test process against a temporary machine, and the
 * results are read back from its registry, files, firewall rules and collected reports. The
 * product paths have to be set before a test body runs, which the fixture sees to. Mutexes taken
 * in a test stay held for its later lines, so the order of those calls matters.
 */
#include "installer/boot.h"

#include <gtest/gtest.h>

#include "base/firewall_rule.h"
#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/firewall.h"
#include "report/report_params.h"
#include "support/reports.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;
namespace fw = platform::firewall;

class BootTest : public ::testing::Test {
 protected:
  void SetUp() override { base::ProductPaths::Instance().Init(L"Tolvane"); }
  // Built anew for each test and before SetUp, so no test sees another's files or rules.
  TempMachine machine_{TempMachine::DefaultFacts()};
};

TEST_F(BootTest, SecondHolderOfAMutexIsTold) {
  // False means the name was free and is now taken; true means somebody held it already, here the
  // line before.
  EXPECT_FALSE(base::CheckAndCreateMutex("Name", true));
  EXPECT_TRUE(base::CheckAndCreateMutex("Name", true));
  EXPECT_FALSE(base::CheckAndCreateMutex("Name", false));  // the local namespace is another one
  EXPECT_TRUE(base::CheckAndCreateMutex("Name", false));
}

TEST_F(BootTest, SingleInstanceNames) {
  // A full installer excludes every other one, whatever its channel.
  EXPECT_FALSE(CreateSingleInstanceMutex(7, 0, false));
  // Kind 2 on channel 8 is blocked by kind 0 on channel 7, so both use one name that leaves the
  // channel out.
  EXPECT_TRUE(CreateSingleInstanceMutex(8, 2, false));
  // Download-only installers exclude each other per channel and run beside a full installer.
  EXPECT_FALSE(CreateSingleInstanceMutex(7, 1, false));
  EXPECT_FALSE(CreateSingleInstanceMutex(8, 1, false));
  EXPECT_TRUE(CreateSingleInstanceMutex(7, 1, false));
  // Elevated, the per-channel name is global: another name than the local one.
  EXPECT_FALSE(CreateSingleInstanceMutex(7, 1, true));
  // True shows that the elevated call above took exactly this global name, made of the program's
  // name and the channel.
  EXPECT_TRUE(base::CheckAndCreateMutex("TolvaneInstaller.exe-7", true));
}

TEST_F(BootTest, SvidGoesToBothHives) {
  SaveSvid("0123456789abcdef0123456789abcdef");
  for (base::HKEY hive : {base::HKEY_LOCAL_MACHINE, base::HKEY_CURRENT_USER}) {
    // A value that was not written reads as the empty default and fails the comparison.
    EXPECT_EQ(base::RegReadString(hive, L"SOFTWARE\\Quorvel\\Tolvane\\Env", L"svid", L""),
              L"0123456789abcdef0123456789abcdef");
  }
}

TEST_F(BootTest, WorkFolderIsRemovedWithItsContent) {
  const auto folder = machine_.root() /
                      "drives/C/Users/tester/AppData/Local/Temp/Quorvel/Tolvane/install-resources";
  // A file in a subfolder makes sure that the removal goes down the whole tree.
  testing_support::WriteFile(folder / "sub" / "7za.dll", "x");
  RemoveInstallResources();
  EXPECT_FALSE(std::filesystem::exists(folder));
  RemoveInstallResources();  // nothing there: no harm
}

TEST_F(BootTest, FirewallRuleIsAddedRepairedAndRemoved) {
  base::AddFirewallAllowRule(L"Tolvane Installer", L"C:\\a\\TolvaneInstaller.exe");
  ASSERT_EQ(fw::Rules().size(), 1u);
  EXPECT_EQ(fw::Rules()[0], (fw::Rule{L"Tolvane Installer", L"C:\\a\\TolvaneInstaller.exe"}));

  // A rule left behind by an earlier run with another path, disabled, is repaired in place.
  fw::PutApplicationName(L"Tolvane Installer", L"C:\\old\\TolvaneInstaller.exe");
  fw::PutEnabled(L"Tolvane Installer", false);
  base::AddFirewallAllowRule(L"Tolvane Installer", L"C:\\b\\TolvaneInstaller.exe");
  // Still one rule: it is found by its name and changed, not added a second time.
  ASSERT_EQ(fw::Rules().size(), 1u);
  EXPECT_EQ(fw::Rules()[0].application_name, L"C:\\b\\TolvaneInstaller.exe");
  EXPECT_TRUE(fw::Rules()[0].enabled);

  base::RemoveFirewallRule(L"Tolvane Installer");
  EXPECT_TRUE(fw::Rules().empty());
  // Removing a rule that no longer exists must do no harm.
  base::RemoveFirewallRule(L"Tolvane Installer");
}

TEST_F(BootTest, EnvStatusCarriesTheMachineFacts) {
  auto facts = TempMachine::DefaultFacts();
  // Feature 20 is the only one listed; below, it turns ept_state to "1" while vt_state stays "0".
  facts["processor_features"] = {20};
  facts["hypervisor_present"] = true;
  // The space and the line break must both vanish, giving "BoardMakerInc." in the report.
  facts["baseboard_vendor"] = "Board Maker\r\nInc.";
  machine_.WriteMachineJson(facts);
  // Set up before the report is made, so that it is there to receive it.
  testing_support::TestCollector collector;
  param::InitParams();
  ReportEnvStatus("TolvaneInstaller.exe");
  const auto reports = collector.WaitForReports(1);
  ASSERT_EQ(reports.size(), 1u);
  const auto& report = reports[0];
  EXPECT_EQ(report["code"], "env_status");
  const auto& p = report["params"];
  EXPECT_FALSE(p.contains("appid"));  // not one of the installer's own events
  EXPECT_EQ(p["source"], "TolvaneInstaller.exe");
  EXPECT_EQ(p["hyperv_state"], "1");
  EXPECT_EQ(p["vt_state"], "0");
  EXPECT_EQ(p["ept_state"], "1");
  // None of the facts written above settles this value, so each of the three possible answers
  // passes.
  EXPECT_TRUE(p["vt_support"] == "-1" || p["vt_support"] == "0" || p["vt_support"] == "1");
  EXPECT_EQ(p["base_board_vendor"], "BoardMakerInc.");
}

}  // namespace

}  // namespace installer
