// What the program reported, as the telemetry collector received it, for tests that check
// events. A TestCollector runs our collector in the test's process on 127.0.0.1 and points the
// machine's "services" in machine.json at it, so the telemetry client of the test's process and
// of every program the test starts upload there.
//
//   TempMachine machine(TempMachine::DefaultFacts());
//   TestCollector collector;           // after the last WriteMachineJson, or call PointMachine()
//   ... report ...
//   auto reports = collector.WaitForReports(3);   // or WaitForReports(3): the latest collector
//   EXPECT_TRUE(ParamsInclude(reports[0]["params"], {{"appid", "com.app"}}));
//
// Each report is {"code", "params", "event_time", "log_id", "report_count", "app_key",
// "deliveries", "record", ...}; "params" holds every parameter the client sent (the event's own,
// the common ones, the generated ones, the getters'), values as they travel (CR and LF as
// blanks, "&", "+", "=" and "|" as %26, %2B, %3D and %7C). Reports come in the order the client
// stamped them (event_time, then seq): the client uploads on several threads, so arrival order
// means nothing.
//
// Not thread-safe: use it on the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "collector/collector.h"

namespace testing_support {

class TestCollector {
 public:
  explicit TestCollector(collector::Answer answer = collector::Answer::kVerdict,
                         int32_t verdict = 0);
  ~TestCollector();
  TestCollector(const TestCollector&) = delete;
  TestCollector& operator=(const TestCollector&) = delete;

  // Writes the collector's host and port into machine.json's "services", keeping the rest.
  void PointMachine() const;

  // The reports received so far.
  std::vector<nlohmann::json> Reports() const;
  // Those with one event code.
  std::vector<nlohmann::json> Reports(const std::string& code) const;
  // The reports once at least `count` have arrived; after the time-out, whatever is there.
  std::vector<nlohmann::json> WaitForReports(
      size_t count, std::chrono::seconds timeout = std::chrono::seconds(20));
  // The reports that `keep` accepts, once at least `count` of them have arrived; after 20
  // seconds, whatever is there.
  std::vector<nlohmann::json> WaitForReportsWhere(
      size_t count, const std::function<bool(const nlohmann::json&)>& keep);

  collector::Collector& server() { return *server_; }
  uint16_t port() const { return server_->port(); }
  // The collector's log lines so far.
  std::vector<std::string> Log() const;

 private:
  struct LogLines;
  std::shared_ptr<LogLines> log_;
  std::unique_ptr<collector::Collector> server_;
};

// WaitForReports and WaitForReportsWhere of the TestCollector made last that is still alive, for
// fixtures that keep one as a member and helpers that do not hold it.
std::vector<nlohmann::json> WaitForReports(size_t count);
std::vector<nlohmann::json> WaitForReportsWhere(
    size_t count, const std::function<bool(const nlohmann::json&)>& keep);

// The event codes of the reports, sorted: the first reports of a process reach the telemetry
// client on threads of their own, in no particular order, so a run's codes compare as a set.
std::vector<std::string> SortedCodes(const std::vector<nlohmann::json>& reports);
// A parameter value as it travels to the collector (CR and LF as blanks, "&", "+", "=" and "|"
// as %26, %2B, %3D and %7C).
std::string Travelled(const std::string& value);

// The first report with the code; null when there is none.
nlohmann::json FirstReport(const std::vector<nlohmann::json>& reports, const std::string& code);

// Points machine.json's collector at a port where nothing listens, so uploads fail at once.
void PointMachineAtNoCollector();

// Success when `params` holds every key of `expected` with the same value.
testing::AssertionResult ParamsInclude(const nlohmann::json& params,
                                       const nlohmann::json& expected);

}  // namespace testing_support
