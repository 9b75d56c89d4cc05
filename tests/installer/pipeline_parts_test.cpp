// The pipeline's parts that need no servers: the stall rule, install-state notices, the registry
// undo of a failed run, the checks of the gateway's component names, the OEM table and the waits
// that machine.json may shorten.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/product_paths.h"
#include "base/registry.h"
#include "installer/app_install_state.h"
#include "installer/data/client_update_info.h"
#include "installer/install_timing.h"
#include "installer/oem_table.h"
#include "installer/registry_undo.h"
#include "installer/stall_rule.h"
#include "ipc_peer/channel_listener.h"
#include "platform/record_file.h"
#include "support/store_rows.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using nlohmann::json;
using testing_support::TempMachine;
using Action = StallRule::Action;

// What a run of samples drew from a StallRule, as Feed collects it. `actions` and `stall_counts`
// grow together, so the same index in both is the same stall; a sample answered with kNone leaves
// no entry in either, and two empty vectors mean that no stall was reported.
struct Outcome {
  // Counts the samples that asked for a raise, not the size of the raise.
  int bonus = 0;
  std::vector<std::pair<int, Action>> actions;  // sample number (from 1), action
  std::vector<int> stall_counts;
};

// Plays the samples into the caller's rule one by one. The rule keeps its state between calls, so
// two calls in a row act as one longer stream; only the sample numbers in the result start again
// at 1. `paused` and `stall_samples` hold for the whole batch.
Outcome Feed(StallRule& rule, const std::vector<int64_t>& samples, bool paused = false,
             int stall_samples = 32) {
  Outcome out;
  for (size_t i = 0; i < samples.size(); ++i) {
    const StallRule::Step step = rule.OnSample(samples[i], paused, stall_samples);
    if (step.raise_bonus) ++out.bonus;
    if (step.action != Action::kNone) {
      out.actions.push_back({static_cast<int>(i + 1), step.action});
      out.stall_counts.push_back(step.stall_count);
    }
  }
  return out;
}

std::vector<int64_t> Zeros(int n) { return std::vector<int64_t>(n, 0); }

std::vector<int64_t> Join(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(StallRuleTest, ThirtyTwoZeroSamplesAfterDataMakeAStall) {
  StallRule rule;
  // 100, then the arming zero and 31 more: the stall is the 33rd sample; the bonus rose by 6.
  const Outcome out = Feed(rule, Join({100}, Zeros(32)));
  EXPECT_EQ(out.actions, (std::vector<std::pair<int, Action>>{{33, Action::kPauseAndResume}}));
  EXPECT_EQ(out.stall_counts, std::vector<int>{1});
  EXPECT_EQ(out.bonus, 6);
}

TEST(StallRuleTest, DataInTheMiddleOfAZeroRunStartsTheCountAgain) {
  StallRule rule;
  // There are 51 zeros here, well past one stall, but the 5 discards the first 20 and the 31 after
  // it stay one short.
  const Outcome out = Feed(rule, Join(Join(Zeros(20), {5}), Zeros(31)));
  EXPECT_TRUE(out.actions.empty());
  EXPECT_EQ(Feed(rule, {0}).actions.size(), 1u);  // the 32nd zero after the data
}

TEST(StallRuleTest, TheFourthStallRestartsAndTheCountCarriesAcrossTransfers) {
  StallRule rule;
  // A transfer that never receives anything: the first sample already counts.
  Outcome out = Feed(rule, Zeros(31 * 3));
  // A reported stall starts the count again without new data in between: 93 samples are just
  // enough for three stalls of 31 each.
  EXPECT_EQ(out.stall_counts, (std::vector<int>{1, 2, 3}));
  // The same rule object goes on, so the three stalls of the earlier transfer still count and this
  // one is the fourth.
  out = Feed(rule, Zeros(31));  // the next component's transfer
  EXPECT_EQ(out.actions, (std::vector<std::pair<int, Action>>{{31, Action::kRestart}}));
  out = Feed(rule, Zeros(31));
  EXPECT_EQ(out.stall_counts, std::vector<int>{1});  // counted from the restart
}

TEST(StallRuleTest, SamplesDuringAUserPauseAreNotCounted) {
  StallRule rule;
  Feed(rule, Zeros(20));
  EXPECT_TRUE(Feed(rule, Zeros(100), /*paused=*/true).actions.empty());
  // After the pause the count starts afresh.
  EXPECT_TRUE(Feed(rule, Zeros(30)).actions.empty());
  // The 30 zeros above are one short of a stall. Had the 20 from before the pause been kept, the
  // stall would have come at the 11th of them.
  EXPECT_EQ(Feed(rule, Zeros(1)).actions.size(), 1u);
  // A shorter stall, as machine.json may ask for.
  EXPECT_EQ(Feed(rule, Zeros(3), false, 3).actions.size(), 1u);
}

TEST(InstallStateTest, NoticesAreStoredInTheirReducedForm) {
  // Three outcomes are possible: dropped, "paused" or "Installed". The match is case-sensitive:
  // "Installed" is kept as it is, while "installed" is dropped.
  const struct {
    const char* status;
    const char* stored;  // null: not kept
  } cases[] = {
      {"INIT", nullptr},          {"active", "paused"},         {"paused", "paused"},
      {"complete", "paused"},     {"error", "paused"},          {"removed", nullptr},
      {"BeginInstall", "paused"}, {"Installing", "paused"},     {"Installed", "Installed"},
      {"InstallError", "paused"}, {"BeginLaunch", "Installed"}, {"NeedUpdate", "Installed"},
      {"UnInstalling", "paused"}, {"EndUninstall", nullptr},    {"installed", nullptr},
  };
  for (const auto& c : cases) {
    AppInstallState state;
    state.status = c.status;
    state.pkgname = "p";
    const auto stored = ToStoredInstallState(state);
    EXPECT_EQ(stored.has_value(), c.stored != nullptr) << c.status;
    // The expectation above does not stop the test, so both sides are checked before either is
    // dereferenced; a mismatch is reported there and the loop goes on.
    if (stored && c.stored) {
      EXPECT_EQ(stored->status, c.stored) << c.status;
      EXPECT_EQ(stored->pkgname, "p");
    }
  }
}

TEST(InstallStateTest, ANoticeNamesTheSdkProductOfADownloadOnlyRun) {
  TempMachine machine(TempMachine::DefaultFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  // Where the SDK process receives them; each notice goes to both namespaces.
  testing_support::ChannelListener global_sdk("PcwmxSdk", true), local_sdk("PcwmxSdk", false);
  // The two calls differ in the download-only flag: with true, the package name sent is built from
  // "abc" and "com.game" does not appear as `pkgname`; with false, "com.game" is sent unchanged.
  // Both listeners are already open, so the first notice is not missed.
  NotifyInstallState("INIT", true, "abc", "com.game", "r7", 0, "", "");
  NotifyInstallState("active", false, "abc", "com.game", "r7", 0.25f, "10", "40");
  const auto global = global_sdk.WaitFor(80001, 2, std::chrono::seconds(5));
  const auto local = local_sdk.WaitFor(80001, 2, std::chrono::seconds(5));
  // The lines below index both lists at 0 and 1, so a missing notice has to end the test here.
  ASSERT_EQ(global.size(), 2u);
  ASSERT_EQ(local.size(), 2u);
  // Ordered by notice, then by namespace: entries 0 and 1 are the "INIT" notice as each namespace
  // got it, entries 2 and 3 the "active" one.
  const std::vector<json> notices = {global[0]["data"], local[0]["data"], global[1]["data"],
                                     local[1]["data"]};
  EXPECT_EQ(notices[0], notices[1]);
  EXPECT_EQ(notices[0]["pkgname"], "com.pcwmxsdk.install.abc");
  EXPECT_EQ(notices[0]["source"], "abc");
  EXPECT_EQ(notices[0]["recommend_id"], "r7");
  // Progress 0 is sent as an empty text, while 0.25 becomes a text with six decimals.
  EXPECT_EQ(notices[0]["percent"], "");
  EXPECT_EQ(notices[2]["pkgname"], "com.game");
  EXPECT_EQ(notices[2]["percent"], "0.250000");
  EXPECT_EQ(notices[2]["completedLength"], "10");
  // Only the second is kept, reduced to "paused", under its package name.
  const auto stored = testing_support::InstallStateRows();
  // "INIT" has no stored form, so the first notice adds no row and the table holds the second one
  // alone.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.at("com.game")["status"], "paused");
  EXPECT_EQ(stored.at("com.game")["percent"], "0.250000");

  // Texts that are not UTF-8 can be neither kept nor sent.
  NotifyInstallState("Installed", false, "", "\xff", "", 0, "", "");
  // Asks for a third message that must not come, so the call lasts the full 300 ms and returns the
  // two received earlier. The byte 0xFF cannot occur in UTF-8.
  EXPECT_EQ(global_sdk.WaitFor(80001, 3, std::chrono::milliseconds(300)).size(), 2u);
}

TEST(RegistryUndoTest, AFailedRunTakesBackOnlyWhatItWrote) {
  TempMachine machine(TempMachine::DefaultFacts());
  const std::wstring key = L"SOFTWARE\\Quorvel\\Tolvane";
  ASSERT_TRUE(base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"InstallPath", L"C:\\old"));
  ASSERT_TRUE(base::RegWriteQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", 7));
  RegistryUndo undo;
  // Remember has to run before the write it covers, because it records the value found at that
  // moment.
  undo.Remember(base::HKEY_LOCAL_MACHINE, key, L"InstallPath");
  // This value does not exist yet. Its absence is what gets remembered, so Restore deletes the
  // value instead of writing an older one back.
  undo.Remember(base::HKEY_LOCAL_MACHINE, key, L"TolvaneData");
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"InstallPath", L"D:\\new");
  undo.Remember(base::HKEY_LOCAL_MACHINE, key, L"InstallPath");  // the first state counts
  base::RegWriteString(base::HKEY_LOCAL_MACHINE, key, L"TolvaneData", L"D:\\data");
  undo.Restore();
  EXPECT_EQ(base::RegReadString(base::HKEY_LOCAL_MACHINE, key, L"InstallPath", L""), L"C:\\old");
  // The fallback "gone" is returned for a missing value, which tells a deleted value from one left
  // behind empty.
  EXPECT_EQ(base::RegReadString(base::HKEY_LOCAL_MACHINE, key, L"TolvaneData", L"gone"), L"gone");
  // ChannelId was never passed to Remember, so Restore leaves it alone.
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, L"ChannelId", 0), 7u);
}

TEST(ComponentListTest, NamesMustBeSingleFileNamesAndVersionsPlain) {
  // Reserved device names are matched without regard to case and also in front of an extension, as
  // "nul.txt" shows, but only as the whole stem: "CONSOLE" passes, and so does "COM0". An empty
  // version is accepted while an empty name is not. A name of 129 characters and a version of 65
  // are too long.
  const struct {
    std::string name;
    std::string version;
    bool usable;
  } cases[] = {
      {"TolvaneStore", "5.0.1", true},
      {"Image-x64_2.v3", "1.2.3-beta+7", true},
      {"应用", "", true},
      {"", "1", false},
      {".", "1", false},
      {"..", "1", false},
      {"../x", "1", false},
      {"a\\b", "1", false},
      {"C:x", "1", false},
      {"a*", "1", false},
      {"a\"b", "1", false},
      {"tab\there", "1", false},
      {"trailing.", "1", false},
      {"trailing ", "1", false},
      {"CON", "1", false},
      {"nul.txt", "1", false},
      {"com1", "1", false},
      {"COM0", "1", true},
      {"CONSOLE", "1", true},
      {std::string(129, 'a'), "1", false},
      {"ok", "1.0 --install", false},
      {"ok", "1;rm", false},
      {"ok", std::string(65, '1'), false},
  };
  for (const auto& c : cases) {
    data::Component component;
    component.name = c.name;
    component.version = c.version;
    std::string why;
    EXPECT_EQ(data::IsUsableComponentList({component}, &why), c.usable)
        << c.name << " " << c.version;
    // A refusal has to say which component caused it, also when the version is at fault: for
    // "1;rm" the reason must contain "ok".
    if (!c.usable) {
      EXPECT_NE(why.find(c.name), std::string::npos);
    }
  }
}

TEST(OemTableTest, ARowRoundTripsAndAnUnreadableOneIsAbsent) {
  TempMachine machine(TempMachine::DefaultFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  data::ClientUpdateInfo info;
  info.version = "3.2";
  // The initialiser order is size, type, name, url, md5, version, which is not the order of the
  // keys in the stored text.
  info.components.push_back({12, 1, "TolvaneStore", "https://x/s.7z", "AB", "5.0"});
  oem::OemTable table;
  ASSERT_TRUE(table.is_open());
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
  table.SetClientUpdateInfo(2000, info);
  const auto back = table.GetClientUpdateInfo(2000);
  ASSERT_TRUE(back);
  // Comparing the JSON forms covers each field that is serialised without needing an equality
  // operator on the type.
  EXPECT_EQ(json(*back), json(info));
  EXPECT_FALSE(back->exp_id);
  EXPECT_FALSE(table.GetClientUpdateInfo(2001));
  const auto rows = testing_support::OemRows();
  ASSERT_EQ(rows.size(), 1u);
  // The channel number ends the key, so each channel has its own row and asking for 2001 does not
  // find the one of 2000.
  const json& row = rows.at("oem.channel.client_update_info.2000");
  EXPECT_EQ(row["encrypt"], 0);
  EXPECT_EQ(row["json_data"], "");
  // The keys come out alphabetically because nlohmann::json sorts object keys; `exp_id` was not
  // set and leaves no key at all.
  EXPECT_EQ(row["value"], R"({"components":[{"md5":"AB","name":"TolvaneStore","size":12,"type":1,)"
                          R"("url":"https://x/s.7z","version":"5.0"}],"version":"3.2"})");

  // Set stores the text without parsing it, which allows rows that SetClientUpdateInfo would not
  // produce. They are judged when read: the first is not JSON, the second is complete but for its
  // name "../x".
  ASSERT_TRUE(table.Set({"oem.channel.client_update_info.2001", "not json", false, ""}));
  ASSERT_TRUE(table.Set(
      {"oem.channel.client_update_info.2002",
       R"({"version":"1","components":[{"size":1,"type":1,"name":"../x","url":"u","md5":"m","version":"1"}]})",
       false, ""}));
  EXPECT_FALSE(table.GetClientUpdateInfo(2001));
  EXPECT_FALSE(table.GetClientUpdateInfo(2002));  // a name that is not usable
  table.Remove("oem.channel.client_update_info.2001");
  EXPECT_FALSE(testing_support::OemRows().contains("oem.channel.client_update_info.2001"));
}

TEST(OemTableTest, ACorruptFileLeavesTheTableEmpty) {
  TempMachine machine(TempMachine::DefaultFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  // The garbage must be in place before the table is constructed, since the constructor is what
  // opens the file.
  testing_support::WriteFile(testing_support::StoreFile("OTable.db"), "garbage, not a database");
  oem::OemTable table;
  EXPECT_FALSE(table.is_open());
  data::ClientUpdateInfo info;
  info.version = "1";
  // Using a table that did not open is allowed: the write has no effect and the read finds
  // nothing.
  table.SetClientUpdateInfo(2000, info);
  EXPECT_FALSE(table.GetClientUpdateInfo(2000));
}

TEST(InstallTimingTest, MachineFactsShortenTheWaitsAndBadEntriesAreIgnored) {
  TempMachine machine(TempMachine::DefaultFacts());
  InstallTiming defaults = CurrentInstallTiming();
  EXPECT_EQ(defaults.transfer_retry_pause, std::chrono::milliseconds(2000));
  EXPECT_EQ(defaults.stall_samples, 32);
  EXPECT_EQ(defaults.file_wait_checks, 5);
  EXPECT_EQ(defaults.setup_timeout, std::chrono::seconds(1800));
  auto facts = TempMachine::DefaultFacts();
  // Each entry is judged on its own. The 0 and the text "7" are ignored and leave the defaults 32
  // and 5, while the two valid entries beside them still apply. The suffix of a key gives its
  // unit, so 3 here means 3 seconds.
  facts["install_timing"] = {{"transfer_retry_pause_ms", 5},
                             {"stall_samples", 0},
                             {"file_wait_checks", "7"},
                             {"setup_timeout_s", 3}};
  machine.WriteMachineJson(facts);
  // Asking again after the rewrite gives the new values, so the first answer was not kept for the
  // process.
  const InstallTiming t = CurrentInstallTiming();
  EXPECT_EQ(t.transfer_retry_pause, std::chrono::milliseconds(5));
  EXPECT_EQ(t.stall_samples, 32);
  EXPECT_EQ(t.file_wait_checks, 5);
  EXPECT_EQ(t.setup_timeout, std::chrono::seconds(3));
}

}  // namespace

}  // namespace installer
