// Shared set-up of the client-update tests: a machine whose gateway is a TestGateway, a clean
// GlobalConfig, a recording report sink, and the program log opened once per process in a folder
// that outlives every test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "base/logger.h"
#include "base/product_paths.h"
#include "installer/client_update_fetcher.h"
#include "installer/global_config.h"
#include "support/gateway/recording_report_sink.h"
#include "support/gateway/store_answers.h"
#include "support/gateway/test_gateway.h"
#include "support/temp_machine.h"

namespace client_update_test {

using testing_support::GatewayReply;
using testing_support::RecordedRequest;
using testing_support::TempMachine;
using testing_support::TestGateway;

// Opens the program log once, in a machine of its own that lives as long as the process.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log_machine_ = std::make_unique<TempMachine>(TempMachine::DefaultFacts());
    base::Logger::Instance().Open("tolvane_install", std::ios::app);
  }
  void TearDown() override { base::Logger::Instance().Close(); }

 private:
  std::unique_ptr<TempMachine> log_machine_;
};

inline std::string ReadLog() {
  return testing_support::ReadFile(base::Logger::Instance().native_path());
}

class ClientUpdateTest : public ::testing::Test {
 protected:
  ClientUpdateTest() {
    nlohmann::json facts = gateway_.AddToMachine(TempMachine::DefaultFacts());
    facts["proxy"] = nlohmann::json::object();
    machine_.WriteMachineJson(facts);
    base::ProductPaths::Instance().Init(L"Tolvane");
    installer::GlobalConfig& config = installer::GlobalConfig::Instance();
    config.channel_id = 0x1'0000'0BB9ULL;  // low 32 bits: 3001
    config.exit_code = 0;
    config.detail_code_0 = config.detail_code_1 = config.detail_code_2 = config.detail_code_3 = 0;
    log_start_ = ReadLog().size();
  }

  void Serve(testing_support::GatewayScript script) {
    gateway_.Handle(installer::kClientUpdatePath, std::move(script));
  }

  std::vector<RecordedRequest> Requests() const {
    return gateway_.Requests(installer::kClientUpdatePath);
  }

  // The log written since its size was `start`, once it holds `expected` (or after 5 seconds).
  static std::string LogSince(size_t start, const std::string& expected) {
    std::string text;
    for (int i = 0; i < 500; ++i) {
      text = ReadLog().substr(start);
      if (text.find(expected) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
  }

  // The log written since the test began, once it holds `expected` (or after 5 seconds).
  std::string LogSinceStart(const std::string& expected) const {
    return LogSince(log_start_, expected);
  }

  static installer::GlobalConfig& config() { return installer::GlobalConfig::Instance(); }

  static std::string GoodAnswer() {
    return testing_support::ClientUpdateAnswer(
        nlohmann::json::array({testing_support::ClientUpdateComponent(
            "TolvaneStore", 1, "https://cdn.example/s.7z", "ABCDEF", 1234, "5.0.1")}));
  }

  TempMachine machine_;
  TestGateway gateway_{{.folder = machine_.scratch()}};
  testing_support::ScopedRecordingSink sink_;
  size_t log_start_ = 0;
};

}  // namespace client_update_test
