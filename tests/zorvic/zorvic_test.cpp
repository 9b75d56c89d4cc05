/*
 * Checks that events handed to the scheduler end up as JSON records, in the right number and with
 * readable text. Each test queues events, stops the scheduler and only then reads reports.jsonl
 * back through Reports, because the stop is what waits for delivery. The last test takes the same
 * path through the ZorvicClient calls.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "platform/record_file.h"
#include "support/temp_machine.h"
#include "zorvic/transport_mgr.h"
#include "zorvic/zorvic_client.h"

namespace {

using testing_support::TempMachine;

std::vector<nlohmann::json> Reports() {
  std::vector<nlohmann::json> out;
  for (const auto& line : platform::ReadRecordLines("reports.jsonl")) {
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

TEST(TransportMgrTest, DeliversEveryEventFromEveryThreadBeforeStopReturns) {
  TempMachine machine;
  TransportMgr mgr;
  mgr.Enqueue("early", {{"k", "v"}}, 0);  // waits for Start
  mgr.Start(5000);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&mgr, t] {
      for (int i = 0; i < 50; ++i)
        mgr.Enqueue("e", {{"t", std::to_string(t)}, {"i", std::to_string(i)}}, 0);
    });
  }
  // Joined before Stop, because an event queued after it is dropped and the count would fall
  // short.
  for (auto& t : threads) t.join();
  mgr.Stop();
  mgr.Enqueue("late", {}, 0);  // after the stop: dropped

  const auto reports = Reports();
  // 4 threads of 50 events and the early one make 201.
  ASSERT_EQ(reports.size(), 201u);
  EXPECT_EQ(reports[0]["code"], "early");
  EXPECT_EQ(reports[0]["params"], (nlohmann::json{{"k", "v"}}));
  EXPECT_EQ(reports[0]["priority"], 0);
  EXPECT_TRUE(reports[0]["pid"].is_number());
  EXPECT_TRUE(reports[0]["time_ms"].is_number());
  for (const auto& r : reports) EXPECT_NE(r["code"], "late");
}

TEST(TransportMgrTest, TextThatIsNotUtf8IsRecordedWithReplacements) {
  TempMachine machine;
  TransportMgr mgr;
  mgr.Start(5000);
  // FF cannot occur in UTF-8 and C3 lacks its second byte, so each becomes U+FFFD (EF BF BD); the
  // quote after C3 survives.
  mgr.Enqueue("c\xff", {{"from_source", "{\"a\":\"\xc3\"}"}}, 0);
  mgr.Stop();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "c\xEF\xBF\xBD");
  EXPECT_EQ(reports[0]["params"]["from_source"], "{\"a\":\"\xEF\xBF\xBD\"}");
}

TEST(TransportMgrTest, StopWithoutStartDropsTheQueueAtOnce) {
  TempMachine machine;
  TransportMgr mgr;
  mgr.Enqueue("never", {}, 0);
  mgr.Stop();
  mgr.Start(1000);  // a stopped scheduler does not start again
  mgr.Enqueue("never", {}, 0);
  // A second Stop must return as well, with nothing delivered by either.
  mgr.Stop();
  EXPECT_TRUE(Reports().empty());
}

TEST(ZorvicClientTest, ReportGoesThroughTheProcessScheduler) {
  TempMachine machine;
  ZorvicConfig config;
  config.app_key = "key";
  ZorvicClient::InitSDK(config);
  EXPECT_EQ(ZorvicClient::config().app_key, "key");
  ZorvicClient::Report("env_status", {{"source", "TolvaneInstaller.exe"}}, 0);
  ZorvicClient::UninitSDK();
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["code"], "env_status");
}

}  // namespace
