// The events the telemetry client recorded in the machine root (reports.jsonl), for tests that
// check what the program reported. The upload scheduler writes them on its own thread, so the
// reader waits for the number of events it expects.
//
// Not thread-safe: call it on the test's thread.
#pragma once

#include <chrono>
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

}  // namespace testing_support
