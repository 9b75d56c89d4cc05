// Helpers shared by the downloader's tests: test content, digests computed independently of
// the downloader, and a download run that records what the callbacks saw.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "segdl/segdl.h"

namespace segdl_test {

// `size` pseudo-random bytes, the same for the same seed.
std::string MakeContent(size_t size, uint64_t seed = 1);

// Lower-case hexadecimal MD5 or SHA-256 of `bytes`, through libcrypto directly.
std::string Md5Hex(const std::string& bytes);
std::string Sha256Hex(const std::string& bytes);

bool Exists(const std::filesystem::path& path);

// The JSON object of the resume index at `path`; a check fails when the file does not start
// with the index magic.
nlohmann::json ReadIndexJson(const std::filesystem::path& path);
// The bytes on disk that the slices of an index count.
int64_t IndexedBytes(const nlohmann::json& index);
// True when a Range header ("bytes=a-b" or "bytes=a-") asks from a byte that the slices of
// `index` already hold. A resume asks only for what it lacks, though a transfer whose range is
// split may receive some bytes past its new end before it stops, so a byte count alone cannot
// tell.
bool AsksForHeldBytes(const std::string& range, const nlohmann::json& index);

// What the callbacks of one download saw.
struct Observed {
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> progress;  // (total, downloaded)
  std::vector<int64_t> speed;
  std::vector<segdl::Result> results;
  std::vector<std::string> log;

  segdl::ProgressCallback ProgressSink();
  segdl::SpeedCallback SpeedSink();
  segdl::ResultCallback ResultSink();
  segdl::VerboseCallback LogSink();
  int64_t LastDownloaded();
  bool LogContains(const std::string& text);
  // The log so far, for failure messages; forgotten afterwards.
  std::string LogText();
};

// Waits until `condition` holds or `timeout` passes; returns the condition's last value.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace segdl_test
