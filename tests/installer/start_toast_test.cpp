// The start toast's set-up: its failure is logged on every call and remembered for the rest of
// the process, so a system that cannot show toasts is never asked again.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/logger.h"
#include "installer/toast.h"
#include "platform/record_file.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using testing_support::TempMachine;

size_t Count(const std::string& text, const std::string& line) {
  size_t count = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
  return count;
}

// The log written since `start`, once it holds `count` lines `line` (or after 5 seconds).
std::string LogWith(size_t start, const std::string& line, size_t count) {
  std::string text;
  for (int i = 0; i < 500; ++i) {
    text = testing_support::ReadFile(base::Logger::Instance().native_path()).substr(start);
    if (Count(text, line) >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return text;
}

TEST(StartToastTest, AFailedSetUpIsLoggedOnEveryCallAndNeverRetried) {
  nlohmann::json facts = TempMachine::DefaultFacts();
  facts["os_version"] = "6.1.7601";  // before toasts
  TempMachine machine(facts);
  const size_t start = testing_support::ReadFile(base::Logger::Instance().native_path()).size();
  ShowToast(L"澜屿匣舟开始下载", L"body");
  ShowToast(L"澜屿匣舟开始下载", L"body");
  // The machine now could show toasts, but the set-up ran once and failed.
  facts["os_version"] = "10.0.19045";
  machine.WriteMachineJson(facts);
  ShowToast(L"澜屿匣舟开始下载", L"body");

  const std::string log = LogWith(start, "]: WinToast::initialize fail\n", 3);
  EXPECT_EQ(Count(log, "]: WinToast::initialize fail\n"), 3u) << log;
  EXPECT_EQ(log.find("showToast fail"), std::string::npos) << log;
  EXPECT_TRUE(platform::ReadRecordLines("toasts.jsonl").empty());
}

}  // namespace

}  // namespace installer
