#include "installer/install_silent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "installer/global_config.h"
#include "pipeline_fixture.h"
#include "report/report_params.h"
#include "support/reports.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;

std::vector<std::string> ReportCodes(size_t count) {
  std::vector<std::string> codes;
  for (const auto& report : testing_support::WaitForReports(count)) codes.push_back(report["code"]);
  return codes;
}

const auto* const kLogEnvironment = ::testing::AddGlobalTestEnvironment(new PipelineLogEnvironment);

TEST_F(PipelineTest, RunsTheTaskToItsEnd) {
  config().install_action = 7;  // no stage: the front end's contract alone
  auto front_end = MakeFrontEnd();
  front_end->Exec();
  EXPECT_TRUE(front_end->exiting());
  EXPECT_EQ(config().exit_code, 0);
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{kStatusStarted, kStatusFinished}));
  // pullup_type 1 opens the store after the run; no store is installed here.
  EXPECT_EQ(testing_support::SortedCodes(Events(3)),
            (std::vector<std::string>{"common_action", "common_action", "installer_launch_store"}));
  EXPECT_NE(LogSinceStart("execute store fail").find("]: execute store fail, error_code: "),
            std::string::npos);
}

TEST_F(PipelineTest, AStopRequestForThisInstallEndsAPausedRun) {
  AddComponent("TolvaneStore", 1);
  auto front_end = MakeFrontEnd();
  front_end->install()->Pause();
  std::thread exec([&] { front_end->Exec(); });
  ASSERT_TRUE(front_end->WaitFor(kStatusStarted));
  // The pause holds the first transfer: the component list is fetched, the archive is not.
  LogSinceStart("request compinfo success");

  // Requests for another app or product, and unknown codes, change nothing.
  front_end->OnUserInstallCtrl({kCtrlStop, std::string("com.other"), std::nullopt});
  front_end->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::string("other-sdk")});
  front_end->OnUserInstallCtrl({3, std::nullopt, std::nullopt});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lock(front_end->install()->final_mutex());
    EXPECT_FALSE(front_end->install()->IsInstallFinished());
  }

  // Absent app_id and source match the empty configuration; Exit returns once the run has ended.
  front_end->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::nullopt});
  {
    std::lock_guard lock(front_end->install()->final_mutex());
    EXPECT_TRUE(front_end->install()->IsInstallFinished());
  }
  exec.join();
  EXPECT_EQ(front_end->codes(), (std::vector<int32_t>{kStatusStarted, kStatusRemoved}));
  EXPECT_EQ(config().exit_code, 102);
  EXPECT_TRUE(world_.files().Requests().empty());
  const std::string log = LogSinceStart("[user-ctrl] stop");
  EXPECT_LT(log.find("]: install_task exit, success"), log.find("]: [user-ctrl] stop"));
  EXPECT_EQ(log.find("[user-ctrl] pause"), std::string::npos);
  const auto codes = testing_support::SortedCodes(Events(4));
  EXPECT_EQ(codes, (std::vector<std::string>{"common_action", "installer_download_complete",
                                             "installer_download_start", "qv_error"}))
      << nlohmann::json(codes).dump();
}

// A front end whose task is started by hand.
class ManualFrontEnd : public InstallWrapper {
 public:
  void OnInstallStatus(const InstallStatus&) override {}
  void OnAppProgress(const InstallerAppInstallState&) override {}
  void HandleInstallStatus(const InstallStatus&) override {}
  void HandleAppProgress(const InstallerAppInstallState&) override {}
  void Exec() override { StartTask(); }
};

// Takes the pipeline's statuses in place of its front end; the first one blocks until the test
// opens the gate, so that the task outlives Exit's wait.
class StuckObserver : public IInstallNotify {
 public:
  void OnInstallStatus(const InstallStatus& status) override {
    std::unique_lock lock(mutex_);
    if (status.code == kStatusStarted) changed_.wait(lock, [this] { return open_; });
    seen_.push_back(status.code);
    changed_.notify_all();
  }
  void OnAppProgress(const InstallerAppInstallState&) override {}
  void HandleInstallStatus(const InstallStatus&) override {}
  void HandleAppProgress(const InstallerAppInstallState&) override {}
  void OnUserInstallCtrl(const InstallCtrl&) override {}

  void Open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  std::vector<int32_t> WaitForFinalStatus() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !seen_.empty() && IsFinalInstallStatus(seen_.back()); });
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<int32_t> seen_;
};

TEST(InstallWrapperTest, ATaskStillRunningAfterExitIsDetachedAndOutlivesItsFrontEnd) {
  const struct {
    int32_t exit_code_before;
    int32_t exit_code_after;
    std::vector<std::string> reports;
  } cases[] = {
      {0, 103, {"qv_error"}},
      {2, 2, {}},  // a failure already recorded stays, and is not reported again
  };
  for (const auto& c : cases) {
    TempMachine machine(TempMachine::DefaultFacts());
    testing_support::TestCollector collector;
    base::ProductPaths::Instance().Init(L"Tolvane");
    param::InitParams();
    GlobalConfig::Instance().exit_code = c.exit_code_before;
    GlobalConfig::Instance().install_action = 7;  // no stage: the task ends once it is let go
    auto observer = std::make_shared<StuckObserver>();
    auto front_end = std::make_shared<ManualFrontEnd>();
    front_end->SetInstall(std::make_unique<Install>(std::weak_ptr<IInstallNotify>(observer)));
    front_end->Exec();
    front_end->Exit();  // waits 3 seconds for a final status that cannot come yet
    EXPECT_EQ(GlobalConfig::Instance().exit_code, c.exit_code_after);

    // As at the end of the entry point: the front end, and its Install, go while the task runs.
    front_end.reset();
    observer->Open();
    EXPECT_EQ(observer->WaitForFinalStatus(),
              (std::vector<int32_t>{kStatusStarted, kStatusFinished}));
    EXPECT_EQ(ReportCodes(c.reports.size()), c.reports);
  }
}

}  // namespace

}  // namespace installer
