#include "installer/install_silent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "installer/global_config.h"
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

// The silent front end, telling the test which statuses have reached it.
class ObservedSilent : public InstallSilent {
 public:
  void OnInstallStatus(const InstallStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(status.code);
    }
    seen_changed_.notify_all();
    InstallSilent::OnInstallStatus(status);
  }
  void WaitFor(int32_t code) {
    std::unique_lock lock(mutex_);
    seen_changed_.wait(lock,
                       [&] { return std::find(seen_.begin(), seen_.end(), code) != seen_.end(); });
  }
  std::vector<int32_t> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable seen_changed_;
  std::vector<int32_t> seen_;
};

class InstallSilentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::ProductPaths::Instance().Init(L"Tolvane");
    param::InitParams();
    front_end_ = std::make_shared<ObservedSilent>();
    front_end_->SetInstall(std::make_unique<Install>(std::weak_ptr<IInstallNotify>(front_end_)));
  }
  TempMachine machine_{TempMachine::DefaultFacts()};
  std::shared_ptr<ObservedSilent> front_end_;
};

TEST_F(InstallSilentTest, RunsTheTaskToItsEnd) {
  front_end_->Exec();
  EXPECT_TRUE(front_end_->exiting());
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  EXPECT_EQ(front_end_->seen(), (std::vector<int32_t>{kStatusStarted, kStatusFinished}));
  EXPECT_EQ(ReportCodes(2), (std::vector<std::string>{"common_action", "common_action"}));
}

TEST_F(InstallSilentTest, AStopRequestForThisInstallEndsAPausedRun) {
  front_end_->install()->Pause();
  std::thread exec([this] { front_end_->Exec(); });
  front_end_->WaitFor(kStatusStarted);

  // Requests for another app or product, and unknown codes, change nothing.
  front_end_->OnUserInstallCtrl({kCtrlStop, std::string("com.other"), std::nullopt});
  front_end_->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::string("other-sdk")});
  front_end_->OnUserInstallCtrl({3, std::nullopt, std::nullopt});
  {
    std::lock_guard lock(front_end_->install()->final_mutex());
    EXPECT_FALSE(front_end_->install()->IsInstallFinished());
  }

  // Absent app_id and source match the empty configuration; Exit returns once the run has ended.
  front_end_->OnUserInstallCtrl({kCtrlStop, std::nullopt, std::nullopt});
  {
    std::lock_guard lock(front_end_->install()->final_mutex());
    EXPECT_TRUE(front_end_->install()->IsInstallFinished());
  }
  exec.join();
  EXPECT_EQ(front_end_->seen(), (std::vector<int32_t>{kStatusStarted, kStatusRemoved}));
  EXPECT_EQ(GlobalConfig::Instance().exit_code, 0);
  EXPECT_EQ(ReportCodes(2), (std::vector<std::string>{"common_action", "qv_error"}));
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
    base::ProductPaths::Instance().Init(L"Tolvane");
    param::InitParams();
    GlobalConfig::Instance().exit_code = c.exit_code_before;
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
              (std::vector<int32_t>{kStatusStarted, kStatusRemoved}));
    EXPECT_EQ(ReportCodes(c.reports.size()), c.reports);
  }
}

}  // namespace

}  // namespace installer
