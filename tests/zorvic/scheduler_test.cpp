#include <gtest/gtest.h>

#include <chrono>

#include "support/temp_machine.h"
#include "zorvic/transport_mgr.h"
#include "zorvic_test_support.h"

namespace Zorvic {
namespace {

using testing_support::TempMachine;
using zorvic_test::Execute;
using zorvic_test::FastClock;
using zorvic_test::Rows;
using zorvic_test::Script;
using zorvic_test::Upload;
using Clock = std::chrono::steady_clock;

TEST(WorkerCountTest, TwoToFourUploadThreads) {
  const std::pair<unsigned, uint32_t> cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {16, 4}};
  for (const auto& [hardware, workers] : cases) EXPECT_EQ(WorkerCountFor(hardware), workers);
}

class SchedulerTest : public ::testing::Test {
 protected:
  std::unique_ptr<TransportMgr> MakeScheduler(int32_t stop_timeout_ms = 5000, bool storage = true,
                                              uint32_t workers = 2) {
    TransportMgr::Options options;
    options.clock = &clock_;
    options.worker_count = workers;
    options.factory = zorvic_test::ScriptedFactory(&script_);
    ZorvicConfig config;
    config.app_key = "K";
    config.db_path = "C:\\db";
    config.enable_storage = storage;
    config.stop_timeout_ms = stop_timeout_ms;
    options.config = config;
    return std::make_unique<TransportMgr>(options);
  }
  std::shared_ptr<ZorvicRequest> Report(TransportMgr& scheduler, const std::string& code,
                                        int priority = 0) {
    auto request = zorvic_test::ScriptedFactory(&script_)(
        code, {{"log_id", code}, {"report_count", "0"}, {"event_time", "1"}});
    request->priority = priority;
    scheduler.Enqueue(request);
    return request;
  }
  std::string StorePath() const { return (machine_.root() / "drives/C/db/zv_K_0e.db").string(); }
  // The report counts one event was uploaded with, in order.
  std::vector<std::string> Counts(const std::string& log_id) {
    std::vector<std::string> counts;
    for (const auto& u : script_.uploads()) {
      if (u.log_id == log_id) counts.push_back(u.report_count);
    }
    return counts;
  }
  // Waits until the store holds `count` rows (real time).
  bool WaitForRows(size_t count) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (std::filesystem::exists(StorePath()) && Rows(StorePath()).size() == count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  TempMachine machine_;
  FastClock clock_;
  Script script_{&clock_};
};

TEST_F(SchedulerTest, AReportIsRecordedUploadedAndItsRowDeleted) {
  script_.Hold();
  auto scheduler = MakeScheduler();
  scheduler->Start();
  ASSERT_TRUE(scheduler->has_storage());
  Report(*scheduler, "one");
  ASSERT_TRUE(script_.WaitForUploads(1));
  // While the attempt runs the row is there, marked running.
  const auto rows = Rows(StorePath());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].running, 1);
  script_.Release();
  EXPECT_TRUE(WaitForRows(0));
  EXPECT_EQ(Counts("one"), (std::vector<std::string>{"0"}));
  // Every pause while running is one 300 ms pass.
  for (int64_t pause : clock_.pauses()) EXPECT_EQ(pause, 300);
}

TEST_F(SchedulerTest, TwoFailuresAreRetriedAtOnceAndTheThirdAttemptSendsItsCount) {
  script_.SetRule([](const Upload& u) { return u.report_count == "2"; });
  auto scheduler = MakeScheduler();
  scheduler->Start();
  Report(*scheduler, "flaky");
  ASSERT_TRUE(script_.WaitForUploads(3));
  EXPECT_TRUE(WaitForRows(0));
  EXPECT_EQ(Counts("flaky"), (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SchedulerTest, AfterThreeFailuresTheRowWaitsAndEachReloadGivesOneAttempt) {
  script_.SetRule([](const Upload&) { return false; });
  auto scheduler = MakeScheduler();
  scheduler->Start();
  Report(*scheduler, "down");
  ASSERT_TRUE(script_.WaitForUploads(3));
  clock_.Freeze(true);  // no reload while the test looks at the row
  ASSERT_TRUE(WaitForRows(1));
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < deadline && Rows(StorePath())[0].running != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Rows(StorePath())[0].report_count, 3);

  // The next attempts come one per reload, every 5 seconds of the scheduler's clock.
  script_.SetRule([](const Upload& u) { return u.report_count == "4"; });
  clock_.Freeze(false);
  ASSERT_TRUE(script_.WaitForUploads(5));
  EXPECT_TRUE(WaitForRows(0));
  const auto uploads = script_.uploads();
  EXPECT_EQ(Counts("down"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  // An upload thread reads the clock at or after the pass that posted it, so only lower bounds
  // hold: the fourth attempt came with the second load, the fifth with the third.
  EXPECT_GE(uploads[3].at_ms, 5000);
  EXPECT_GE(uploads[4].at_ms, 10000);
}

TEST_F(SchedulerTest, StoredRowsGoOutAtTheFirstPassByPriorityThenAge) {
  {
    RequestStorage storage(clock_);
    ZorvicConfig config;
    config.app_key = "K";
    ASSERT_TRUE(storage.Init("C:\\db", config));
    for (int i = 0; i < 25; ++i) {
      auto request =
          ZorvicRequest::Create("row" + std::to_string(i), {{"log_id", "row" + std::to_string(i)}});
      request->priority = i == 20 ? 5 : 0;
      int64_t id = 0;
      ASSERT_TRUE(storage.RecordRequest(request, false, &id));
    }
  }
  // Time stands still until the first upload: the rows go out at the first pass, not five
  // seconds into the run.
  clock_.Freeze(true);
  auto scheduler = MakeScheduler(5000, true, 1);  // one upload thread: uploads in dispatch order
  scheduler->Start();
  ASSERT_TRUE(script_.WaitForUploads(1));
  clock_.Freeze(false);
  ASSERT_TRUE(script_.WaitForUploads(25));
  const auto uploads = script_.uploads();
  EXPECT_EQ(uploads[0].log_id, "row20");
  EXPECT_EQ(uploads[0].at_ms, 0);
  EXPECT_EQ(uploads[1].log_id, "row0");
  EXPECT_EQ(uploads[2].log_id, "row1");
  // Ten rows per load, one load per 5 seconds: three loads for 25 rows.
  EXPECT_GE(uploads[24].at_ms, 10000);
  EXPECT_TRUE(WaitForRows(0));
}

TEST_F(SchedulerTest, StopWaitsForWhatIsInFlightAndRecordsLateArrivals) {
  script_.Hold();
  auto scheduler = MakeScheduler(5000);
  scheduler->Start();
  Report(*scheduler, "in_flight");
  ASSERT_TRUE(script_.WaitForUploads(1));
  std::thread release([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    script_.Release();
  });
  const auto start = Clock::now();
  scheduler->Stop();
  release.join();
  const auto took = Clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(150));
  EXPECT_LT(took, std::chrono::seconds(4));  // drained: it did not sit out its 5 seconds
  EXPECT_TRUE(Rows(StorePath()).empty());

  // After the stop: nothing is stored or uploaded, and a second stop and a start do nothing.
  Report(*scheduler, "too_late");
  scheduler->Stop();
  scheduler->Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Rows(StorePath()).empty());
  EXPECT_EQ(script_.uploads().size(), 1u);
}

TEST_F(SchedulerTest, AStopThatCannotDrainLeavesEverythingInTheStore) {
  for (int32_t timeout : {0, -5}) {
    TempMachine machine;
    Script script(&clock_);
    script.Hold();
    TransportMgr::Options options;
    options.clock = &clock_;
    options.worker_count = 2;
    ZorvicConfig config;
    config.app_key = "K";
    config.db_path = "C:\\db";
    config.stop_timeout_ms = timeout;
    options.config = config;
    TransportMgr scheduler(options);
    scheduler.Start();
    for (const char* code : {"a", "b", "c"}) {
      scheduler.Enqueue(ZorvicRequest::Create(
          code, {{"log_id", code}}, std::make_shared<zorvic_test::ScriptedUploader>(&script)));
    }
    ASSERT_TRUE(script.WaitForUploads(2));
    std::thread release([&script] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      script.Release();
    });
    const auto start = Clock::now();
    scheduler.Stop();  // joins the upload threads once their attempts end
    release.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << timeout;
    // The scheduler thread ended before the two attempts did, so not even their successes were
    // handled: all three rows stay for the next run.
    EXPECT_EQ(Rows((machine.root() / "drives/C/db/zv_K_0e.db").string()).size(), 3u) << timeout;
  }
}

TEST_F(SchedulerTest, AReportMadeWhileStoppingIsUploadedInTheDrain) {
  script_.Hold();
  auto scheduler = MakeScheduler(5000);
  scheduler->Start();
  Report(*scheduler, "first");
  ASSERT_TRUE(script_.WaitForUploads(1));
  std::thread stop([&] { scheduler->Stop(); });
  while (scheduler->is_running().load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  Report(*scheduler, "during_stop");
  script_.Release();
  stop.join();
  EXPECT_EQ(Counts("during_stop"), (std::vector<std::string>{"0"}));
  EXPECT_TRUE(Rows(StorePath()).empty());
}

TEST_F(SchedulerTest, AHandOverInProgressHoldsTheDrain) {
  auto scheduler = MakeScheduler(5000);
  scheduler->Start();
  scheduler->BeginHandOver();  // a report deferred to its own thread, not yet queued
  std::thread stop([&] { scheduler->Stop(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  Report(*scheduler, "deferred");
  scheduler->EndHandOver();
  stop.join();
  EXPECT_EQ(Counts("deferred"), (std::vector<std::string>{"0"}));
}

TEST_F(SchedulerTest, WithoutAStoreUploadsWorkAndThreeFailuresDropTheRequest) {
  script_.SetRule([](const Upload& u) { return u.log_id == "good"; });
  auto scheduler = MakeScheduler(5000, false);
  scheduler->Start();
  EXPECT_FALSE(scheduler->has_storage());
  Report(*scheduler, "good");
  Report(*scheduler, "bad");
  ASSERT_TRUE(script_.WaitForUploads(4));
  scheduler->Stop();
  EXPECT_EQ(Counts("bad"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_FALSE(std::filesystem::exists(StorePath()));
}

TEST_F(SchedulerTest, StopWithoutStartReturnsAtOnceAndPreventsAStart) {
  auto scheduler = MakeScheduler(60000);
  const auto start = Clock::now();
  scheduler->Stop();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  scheduler->Start();
  EXPECT_FALSE(scheduler->is_running().load());
}

}  // namespace
}  // namespace Zorvic
