#include "installer/install_silent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/product_paths.h"
#include "installer/global_config.h"
#include "platform/record_file.h"
#include "report/report_params.h"
#include "support/temp_machine.h"

namespace {

using testing_support::TempMachine;

std::vector<std::string> ReportCodes(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> lines;
  while ((lines = platform::ReadRecordLines("reports.jsonl")).size() < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<std::string> codes;
  for (const auto& line : lines) codes.push_back(nlohmann::json::parse(line)["code"]);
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
    ProductPaths::Instance().Init(L"Tolvane");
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

}  // namespace
