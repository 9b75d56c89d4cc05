/*
 * Checks the platform layer's machine facts, GUIDs, service table and clipboard on a temporary
 * machine. Each test builds its TempMachine before the first platform call, because the facts are
 * answered from that machine's machine.json; rewriting the file changes later answers within the
 * same test.
 */
#include "platform/system.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/file_size_limit.h"
#include "support/temp_machine.h"

namespace {

using testing_support::TempMachine;

TEST(SystemTest, ElevationAndOsVersionFollowMachineJson) {
  auto facts = TempMachine::DefaultFacts();
  facts["elevated"] = false;
  facts["os_version"] = "6.1.7601";
  TempMachine machine(facts);
  EXPECT_FALSE(platform::IsElevated());
  auto v = platform::GetOsVersion();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 7601u);
}

TEST(SystemTest, ProcessorCountFollowsMachineJson) {
  TempMachine machine(nlohmann::json{{"logical_processors", 3}});
  EXPECT_EQ(platform::LogicalProcessorCount(), 3u);
  // None of these can be a count: zero, a number beyond 64 bits (2^64 is about 1.8e19) and a
  // string. Each falls back to the hardware's own count.
  for (const nlohmann::json& odd : {nlohmann::json(0), nlohmann::json(1e20), nlohmann::json("8")}) {
    machine.WriteMachineJson({{"logical_processors", odd}});
    EXPECT_EQ(platform::LogicalProcessorCount(), std::thread::hardware_concurrency()) << odd;
  }
}

TEST(SystemTest, GuidsAreRandomVersion4) {
  TempMachine machine;
  platform::Guid a, b;
  ASSERT_TRUE(platform::NewGuid(&a));
  ASSERT_TRUE(platform::NewGuid(&b));
  EXPECT_FALSE(a == b);
  // The top four bits of data3 hold the version. The top two bits of data4[0] hold the variant,
  // binary 10, so masking with 0xC0 leaves 0x80.
  EXPECT_EQ(a.data3 >> 12, 4);
  EXPECT_EQ(a.data4[0] & 0xC0, 0x80);
}

TEST(SystemTest, ServicesTableRecordsAndDeletes) {
  TempMachine machine;
  EXPECT_FALSE(platform::ServiceExists("GET_VT"));
  EXPECT_TRUE(platform::CreateService("GET_VT", "C:\\x\\cpuinfo_signed.sys"));
  EXPECT_TRUE(platform::ServiceExists("GET_VT"));
  EXPECT_TRUE(platform::DeleteService("GET_VT"));
  EXPECT_FALSE(platform::DeleteService("GET_VT"));
}

TEST(SystemTest, ClipboardAdmitsOneOpenerAtATime) {
  TempMachine machine;
  platform::Clipboard first, second;
  ASSERT_TRUE(first.Open());
  EXPECT_FALSE(second.Open());
  ASSERT_TRUE(first.SetText("diagnosis"));
  first.Close();
  // Close() is what frees the clipboard: the same call failed while the first object had it open.
  EXPECT_TRUE(second.Open());
  EXPECT_EQ(platform::Clipboard::ReadText(), "diagnosis");
}

TEST(SystemTest, ClipboardKeepsItsTextWhenTheNewOneCannotBeWritten) {
  TempMachine machine;
  platform::Clipboard clipboard;
  ASSERT_TRUE(clipboard.Open());
  ASSERT_TRUE(clipboard.SetText("first"));
  bool set = true;
  {
    // The limit covers only the second write, so "first" is stored whole and the checks run after
    // the limit is lifted.
    testing_support::ScopedFileSizeLimit limit(4);
    set = clipboard.SetText("a longer diagnosis text");
  }

  EXPECT_FALSE(set);
  EXPECT_EQ(platform::Clipboard::ReadText(), "first");
}

}  // namespace
