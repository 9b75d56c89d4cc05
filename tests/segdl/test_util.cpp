/*
 * Gives the tests repeatable content, digests to compare against, readers for the resume index and
 * a recorder for callbacks. A test hands the sinks of an Observed to a download, and they append
 * to its lists under its mutex while the test reads them through locking accessors. The index
 * helpers work on the JSON that ReadIndexJson returns after cutting off the magic.
 */
#include "test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <thread>

#include "segdl/resume_index.h"
#include "support/temp_machine.h"

namespace segdl_test {
namespace {

// Hashes in one call and writes each byte as two digits, high half first: 0x3a becomes "3a". The
// digest sets length, 16 bytes for MD5 and 32 for SHA-256.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(kDigits[out[i] >> 4]);
    hex.push_back(kDigits[out[i] & 0x0f]);
  }
  return hex;
}

}  // namespace

// Each draw fills eight bytes, and a tail shorter than eight takes one draw per byte. A size of 10
// uses three draws: one for bytes 0 to 7 and one each for bytes 8 and 9.
std::string MakeContent(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string content(size, '\0');
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint64_t value = random();
    std::memcpy(&content[i], &value, 8);
  }
  for (; i < size; ++i) content[i] = static_cast<char>(random());
  return content;
}

std::string Md5Hex(const std::string& bytes) { return Digest(EVP_md5(), bytes); }
std::string Sha256Hex(const std::string& bytes) { return Digest(EVP_sha256(), bytes); }

// The error_code overload makes a failed lookup count as absent instead of throwing.
bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

nlohmann::json ReadIndexJson(const std::filesystem::path& path) {
  const std::string bytes = testing_support::ReadFile(path);
  // This check does not end the function, so parsing goes on after a mismatch and throws if the
  // rest is not JSON.
  EXPECT_EQ(bytes.substr(0, segdl::kIndexMagicLength), segdl::kIndexMagic);
  return nlohmann::json::parse(bytes.substr(segdl::kIndexMagicLength));
}

int64_t IndexedBytes(const nlohmann::json& index) {
  int64_t sum = 0;
  for (const auto& s : index["slices"]) sum += s["capacity"].get<int64_t>();
  return sum;
}

// Takes the first number of the range and looks for a slice whose held part covers it. A slice
// that begins at 64 with capacity 50 holds 64 to 113, so "bytes=113-" is true and "bytes=114-" is
// false. An empty header gives false, and a slice with capacity 0 matches nothing.
bool AsksForHeldBytes(const std::string& range, const nlohmann::json& index) {
  long long first = -1;
  if (std::sscanf(range.c_str(), "bytes=%lld-", &first) != 1) return false;
  for (const auto& s : index["slices"]) {
    const int64_t begin = s["begin"].get<int64_t>();
    if (first >= begin && first < begin + s["capacity"].get<int64_t>()) return true;
  }
  return false;
}

// The returned function keeps a pointer to this object, as do the other sinks, so the Observed
// must outlive the download that calls them.
segdl::ProgressCallback Observed::ProgressSink() {
  return [this](int64_t total, int64_t downloaded) {
    std::lock_guard<std::mutex> lock(mutex);
    progress.emplace_back(total, downloaded);
  };
}

segdl::SpeedCallback Observed::SpeedSink() {
  return [this](int64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    speed.push_back(bytes);
  };
}

segdl::ResultCallback Observed::ResultSink() {
  return [this](segdl::Result result) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
  };
}

segdl::VerboseCallback Observed::LogSink() {
  return [this](const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(line);
  };
}

int64_t Observed::LastDownloaded() {
  std::lock_guard<std::mutex> lock(mutex);
  return progress.empty() ? 0 : progress.back().second;
}

bool Observed::LogContains(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex);
  // Lines are searched one by one, so text that spans two callback lines is not found.
  for (const auto& line : log) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::string Observed::LogText() {
  std::lock_guard<std::mutex> lock(mutex);
  std::string text;
  for (const auto& line : log) text += line;
  // Clearing means that LogContains sees only lines that arrive after this call.
  log.clear();
  return text;
}

}  // namespace segdl_test
