// The events the telemetry client recorded in the machine root (reports.jsonl), for tests that
// check what the program reported. The upload scheduler writes them on its own thread, so the
// reader waits for the number of events it expects.
//
// Not thread-safe: call it on the test's thread.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/record_file.h"

namespace testing_support {

// The recorded events, parsed, once at least `count` have arrived; after 20 seconds, whatever
// is there.
inline std::vector<nlohmann::json> WaitForReports(size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> lines;
  while ((lines = platform::ReadRecordLines("reports.jsonl")).size() < count &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<nlohmann::json> out;
  for (const auto& line : lines) out.push_back(nlohmann::json::parse(line));
  return out;
}

// The recorded events that `keep` accepts, parsed, once at least `count` of them have arrived;
// after 20 seconds, whatever is there.
inline std::vector<nlohmann::json> WaitForReportsWhere(
    size_t count, const std::function<bool(const nlohmann::json&)>& keep) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<nlohmann::json> out;
  for (;;) {
    out.clear();
    for (const auto& line : platform::ReadRecordLines("reports.jsonl")) {
      nlohmann::json report = nlohmann::json::parse(line);
      if (keep(report)) out.push_back(std::move(report));
    }
    if (out.size() >= count || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testing_support
