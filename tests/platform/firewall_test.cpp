/*
 * Drives the firewall rule store through its free functions. Each test first creates a
 * TempMachine, so the rules land in a firewall.json under that machine's own root. Changes go in
 * through the add, put and remove calls and are read back through Rules and Item, and in the first
 * test also from the raw JSON. The later tests give the store a damaged record, a write that
 * cannot complete and eight threads writing at once, then check which rules are left.
 */
#include "platform/firewall.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/file_size_limit.h"
#include "support/temp_machine.h"

namespace {

namespace fw = platform::firewall;
using testing_support::TempMachine;

TEST(FirewallTest, RulesAreRecordedInTheMachineRoot) {
  TempMachine machine;
  EXPECT_TRUE(fw::Rules().empty());
  EXPECT_FALSE(fw::Item(L"Tolvane Installer"));

  ASSERT_TRUE(fw::Add({L"Tolvane Installer", L"C:\\安装\\TolvaneInstaller.exe"}));
  // Starts disabled, so that PutEnabled below has a real change to make.
  ASSERT_TRUE(fw::Add({L"Other", L"C:\\other.exe", fw::kActionAllow, 1, false}));
  auto rule = fw::Item(L"Tolvane Installer");
  ASSERT_TRUE(rule);
  EXPECT_EQ(rule->application_name, L"C:\\安装\\TolvaneInstaller.exe");
  EXPECT_EQ(rule->profiles, fw::kProfilesAll);
  EXPECT_TRUE(rule->enabled);

  const auto file =
      nlohmann::json::parse(testing_support::ReadFile(machine.root() / "firewall.json"));
  ASSERT_EQ(file["rules"].size(), 2u);
  // The record holds UTF-8 while the calls take wide strings, so the non-ASCII folder shows that
  // the conversion keeps the text intact.
  EXPECT_EQ(file["rules"][0]["application_name"], "C:\\安装\\TolvaneInstaller.exe");
  EXPECT_EQ(file["rules"][0]["action"], 1);

  EXPECT_TRUE(fw::PutApplicationName(L"Other", L"C:\\new.exe"));
  EXPECT_TRUE(fw::PutEnabled(L"Other", true));
  EXPECT_EQ(fw::Item(L"Other")->application_name, L"C:\\new.exe");
  EXPECT_TRUE(fw::Item(L"Other")->enabled);
  EXPECT_FALSE(fw::PutEnabled(L"Missing", true));

  EXPECT_TRUE(fw::Remove(L"Tolvane Installer"));
  EXPECT_FALSE(fw::Remove(L"Tolvane Installer"));
  ASSERT_EQ(fw::Rules().size(), 1u);
  EXPECT_EQ(fw::Rules()[0].name, L"Other");
}

TEST(FirewallTest, AHandEditedRecordDoesNotBreakTheRules) {
  TempMachine machine;
  // Of the three entries, the one with a number for its name and the bare string are passed over.
  // The third lacks most fields and still counts as a rule.
  testing_support::WriteFile(
      machine.root() / "firewall.json",
      R"({"rules": [{"name": 5}, "x", {"name": "Kept", "application_name": "C:\\a.exe"}]})");
  ASSERT_EQ(fw::Rules().size(), 1u);
  EXPECT_EQ(fw::Rules()[0].name, L"Kept");
  testing_support::WriteFile(machine.root() / "firewall.json", "not json");
  EXPECT_TRUE(fw::Rules().empty());
  // Text that does not parse reads as no rules, and Add starts a new record over it: 0 + 1 = 1.
  EXPECT_TRUE(fw::Add({L"New", L"C:\\n.exe"}));
  EXPECT_EQ(fw::Rules().size(), 1u);
}

TEST(FirewallTest, ARefusedWriteKeepsTheRulesRecordedBefore) {
  TempMachine machine;
  ASSERT_TRUE(fw::Add({L"Kept", L"C:\\kept.exe"}));
  const auto file = machine.root() / "firewall.json";
  const std::string before = testing_support::ReadFile(file);

  bool added = true;
  {
    // No file of this process may grow much beyond the record as it is.
    testing_support::ScopedFileSizeLimit limit(before.size() + 16);
    // The name alone is 200 characters against 16 spare bytes, so the write must fail.
    added = fw::Add({std::wstring(200, L'x'), L"C:\\big.exe"});
  }

  EXPECT_FALSE(added);
  EXPECT_EQ(testing_support::ReadFile(file), before);
  ASSERT_EQ(fw::Rules().size(), 1u);
  EXPECT_EQ(fw::Rules()[0].name, L"Kept");
}

TEST(FirewallTest, ConcurrentChangesAreNeverLost) {
  TempMachine machine;
  // Each thread opens the record on its own, as separate processes do.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Names such as "r3.7" are distinct across threads, so 8 * 25 = 200 rules must remain. One
    // thread saving a stale copy over another's would lower the count.
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) {
        const std::wstring name = L"r" + std::to_wstring(t) + L"." + std::to_wstring(i);
        EXPECT_TRUE(fw::Add({name, L"C:\\a.exe"}));
        // True for i = 0, 5, 10, 15 and 20, which makes 5 disabled rules a thread and 40 in all.
        if (i % 5 == 0) {
          EXPECT_TRUE(fw::PutEnabled(name, false));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto rules = fw::Rules();
  EXPECT_EQ(rules.size(), 200u);
  EXPECT_EQ(std::count_if(rules.begin(), rules.end(), [](const fw::Rule& r) { return !r.enabled; }),
            40);
}

}  // namespace
