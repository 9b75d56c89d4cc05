// PrefixDigest: the digest of the temporary file, computed on its own task while the download
// runs, so that checking it after the last byte costs little more than the bytes still unread.
// It follows the contiguous run of bytes that the slices have on disk from the file's first byte,
// reading them back (from the system's cache, as a rule) as the run grows; finish() digests what
// is left once the transfers have ended. A slice that gives up bytes the digest has already read
// (its progress discarded and fetched again) makes it start over, so the digest is always that
// of the bytes finally on disk.
//
// Threading: made, finished and destroyed on the download task; its own task asks the slice
// manager how far the run on disk goes and reads the file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "segdl/file_hash.h"
#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/slice_manager.h"
#include "segdl/target_file.h"

namespace segdl {

class PrefixDigest {
 public:
  // Null when `hash_type` is not a HashType. Everything given is borrowed and outlives the
  // object.
  static std::unique_ptr<PrefixDigest> Start(int32_t hash_type, const Options* options,
                                             SliceManager* slices, TargetFile* file);
  // Ends the task without a digest when finish() was not called.
  ~PrefixDigest();
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;

  // Call once every slice is stopped and its bytes are on disk: digests the rest of the run and
  // returns SUCCESSED with the digest, CANCELED when a stop came first, or CALCULATE_HASH_FAILED
  // when the file could not be read.
  [[nodiscard]] Result finish(std::string* digest);
  // Bytes digested so far (for tests and the log).
  int64_t digested() const { return digested_.load(); }

 private:
  PrefixDigest(int32_t hash_type, const Options* options, SliceManager* slices, TargetFile* file);
  enum class Step { kRead, kIdle, kFailed };

  void run();
  // Reads and digests the next block of the run on disk: kRead when it did (or started over),
  // kIdle when the run holds nothing more yet, kFailed when the file could not be read.
  Step digestNextBlock();
  // True when a slice gave up bytes that the digest has read.
  bool rewound();
  void restart();

  const int32_t hash_type_;
  const Options* options_;
  SliceManager* slices_;
  TargetFile* file_;
  std::unique_ptr<Hasher> hasher_;
  std::atomic<int64_t> digested_{0};
  std::vector<char> block_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool finishing_ = false;
  bool quit_ = false;
  bool done_ = false;
  Result result_ = Result::CALCULATE_HASH_FAILED;
  std::string digest_;
  std::thread thread_;
};

}  // namespace segdl
