// Shared set-up of the in-process pipeline tests: a fresh machine whose gateway and archive server
// are an InstallWorld, GlobalConfig reset to its defaults with the drive choice made, the report
// parameters started, and a silent front end that records every status it receives. The program
// log is opened once per process in a machine of its own that outlives every test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/product_paths.h"
#include "installer/drive_choice.h"
#include "installer/global_config.h"
#include "installer/install.h"
#include "installer/install_silent.h"
#include "ipc_peer/channel_listener.h"
#include "platform/record_file.h"
#include "report/report_params.h"
#include "support/install_world/install_world.h"
#include "support/reports.h"
#include "support/temp_machine.h"

namespace installer {

// Opens the program log once, in a machine of its own that lives as long as the process.
class PipelineLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    machine_ = std::make_unique<testing_support::TempMachine>(
        testing_support::TempMachine::DefaultFacts());
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
  }
  void TearDown() override { base::Logger::Instance().Close(); }

 private:
  std::unique_ptr<testing_support::TempMachine> machine_;
};

// The silent front end, telling the test which statuses have reached it.
class ObservedSilent : public InstallSilent {
 public:
  void OnInstallStatus(const InstallStatus& status) override {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(status);
    }
    changed_.notify_all();
    InstallSilent::OnInstallStatus(status);
  }
  // Waits (up to 60 seconds) until a status of that code has arrived.
  bool WaitFor(int32_t code) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] {
      return std::any_of(seen_.begin(), seen_.end(),
                         [code](const InstallStatus& s) { return s.code == code; });
    });
  }
  std::vector<InstallStatus> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The codes in arrival order, repeats of 3 (downloading) folded into one.
  std::vector<int32_t> codes() {
    std::vector<int32_t> out;
    for (const auto& s : seen()) {
      if (s.code == kStatusDownloading && !out.empty() && out.back() == kStatusDownloading) {
        continue;
      }
      out.push_back(s.code);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<InstallStatus> seen_;
};

class PipelineTest : public ::testing::Test {
 protected:
  explicit PipelineTest(int stall_samples = 0)
      : world_({.folder = machine_.scratch() / "world", .setup_program = DEMO_SETUP}) {
    machine_.WriteMachineJson(
        world_.MachineFacts(testing_support::TempMachine::DefaultFacts(), stall_samples));
    collector_.PointMachine();
    base::ProductPaths::Instance().Init(L"Tolvane");
    GlobalConfig& c = config();
    static_cast<InstallConfig&>(c) = InstallConfig();
    c.exit_code = 0;
    c.detail_code_0 = c.detail_code_1 = c.detail_code_2 = c.detail_code_3 = 0;
    c.install_action = 0;
    c.engine_type = 0;
    c.full_install = false;
    c.sdk_product.clear();
    InitPaths(c);
    param::InitParams();
    log_start_ = ReadLog().size();
  }

  static GlobalConfig& config() { return GlobalConfig::Instance(); }

  // A component whose Setup.exe exits with `exit_code`; a store component (type 1) carries the
  // three key files the install stage waits for.
  const testing_support::ServedComponent& AddComponent(const std::string& name, int type,
                                                       file_server::Behaviour behaviour = {},
                                                       uint64_t filler_bytes = 0,
                                                       int exit_code = 0) {
    testing_support::ComponentRecipe recipe{.name = name, .type = type};
    recipe.setup = {{"exit_code", exit_code}};
    recipe.filler_bytes = filler_bytes;
    if (filler_bytes > 0) recipe.archive_options.compression = "copy";  // its size is its transfer
    if (type == 1) {
      recipe.files = {{"TolvaneLauncher.exe", "launcher"},
                      {"Uninstall.exe", "uninstaller"},
                      {"resources/icon/apk.ico", "icon"}};
    }
    const auto& served = world_.Add(std::move(recipe), std::move(behaviour));
    world_.ServeAnswer();
    return served;
  }

  // A front end with its pipeline, as the entry point makes them.
  std::shared_ptr<ObservedSilent> MakeFrontEnd() {
    auto front_end = std::make_shared<ObservedSilent>();
    front_end->SetInstall(std::make_unique<Install>(std::weak_ptr<IInstallNotify>(front_end)));
    return front_end;
  }

  static std::string ReadLog() {
    return testing_support::ReadFile(base::Logger::Instance().native_path());
  }
  // The log written since the test began, once it holds `expected` (or after 10 seconds).
  std::string LogSinceStart(const std::string& expected = "") const {
    std::string text;
    for (int i = 0; i < 1000; ++i) {
      text = ReadLog().substr(log_start_);
      if (text.find(expected) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // The install-state notices received where the SDK process would receive them, in order, each
  // with the "namespace" it came through. Each is sent twice, "Global" then "Local"; only notices
  // whose both copies have arrived, once nothing more is arriving, are listed.
  std::vector<nlohmann::json> Notices() const {
    global_sdk_.Settle();
    local_sdk_.Settle();
    const auto global = global_sdk_.Packets();
    const auto local = local_sdk_.Packets();
    std::vector<nlohmann::json> out;
    for (size_t i = 0; i < std::min(global.size(), local.size()); ++i) {
      out.push_back(global[i]);
      out.back()["namespace"] = "Global";
      out.push_back(local[i]);
      out.back()["namespace"] = "Local";
    }
    return out;
  }
  // The status texts of the notices, one per pair, repeats of "active" folded into one.
  std::vector<std::string> NoticeStatuses() const {
    std::vector<std::string> out;
    const auto notices = Notices();
    for (size_t i = 0; i < notices.size(); i += 2) {
      const std::string status = notices[i]["data"]["status"];
      if (status == "active" && !out.empty() && out.back() == "active") continue;
      out.push_back(status);
    }
    return out;
  }

  // The codes of the recorded events other than the HTTP monitoring ("cgi_monitor"), once at
  // least `count` of them have arrived (or after 20 seconds).
  static std::vector<std::string> EventCodes(size_t count) {
    std::vector<std::string> codes;
    for (const auto& r : Events(count)) codes.push_back(r["code"]);
    return codes;
  }
  static std::vector<nlohmann::json> Events(size_t count) {
    return testing_support::WaitForReportsWhere(
        count, [](const nlohmann::json& r) { return r["code"] != "cgi_monitor"; });
  }

  testing_support::TempMachine machine_{testing_support::TempMachine::DefaultFacts()};
  testing_support::InstallWorld world_;
  // Listening before the run starts, so no notice is missed.
  testing_support::ChannelListener global_sdk_{"PcwmxSdk", true};
  testing_support::ChannelListener local_sdk_{"PcwmxSdk", false};
  testing_support::TestCollector collector_;  // where the run's events go
  size_t log_start_ = 0;
};

}  // namespace installer
