/*
 * Hashes a growing file on a background thread, one block at a time. Each turn of the loop in
 * run() drops the digest if bytes behind it were given up, then reads and hashes the next block,
 * and sleeps when nothing new is on disk. finish() and the destructor set a flag under the mutex,
 * wake the loop and join it; finish() reads the outcome after the join, when the thread can no
 * longer change it.
 */
#include "segdl/prefix_digest.h"

#include <algorithm>
#include <chrono>

namespace segdl {
namespace {

constexpr int64_t kBlockSize = 1 << 20;
// How long the task sleeps when it has caught up with the slices.
constexpr auto kIdleWait = std::chrono::milliseconds(10);

}  // namespace

std::unique_ptr<PrefixDigest> PrefixDigest::Start(int32_t hash_type, const Options* options,
                                                  SliceManager* slices, TargetFile* file) {
  if (!Hasher::Make(hash_type)) return nullptr;
  std::unique_ptr<PrefixDigest> digest(new PrefixDigest(hash_type, options, slices, file));
  // Started after the constructor has returned, so run() finds every member set; the raw pointer
  // stays valid because the destructor joins.
  digest->thread_ = std::thread([raw = digest.get()] { raw->run(); });
  return digest;
}

PrefixDigest::PrefixDigest(int32_t hash_type, const Options* options, SliceManager* slices,
                           TargetFile* file)
    : hash_type_(hash_type),
      options_(options),
      slices_(slices),
      file_(file),
      hasher_(Hasher::Make(hash_type)),
      block_(kBlockSize) {
  // Only what is given up from now on can concern this digest.
  (void)slices_->takeEarliestRewind();
}

PrefixDigest::~PrefixDigest() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

Result PrefixDigest::finish(std::string* digest) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finishing_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!done_) return Result::CALCULATE_HASH_FAILED;
  if (result_ == Result::SUCCESSED) *digest = digest_;
  return result_;
}

void PrefixDigest::restart() {
  hasher_ = Hasher::Make(hash_type_);
  digested_ = 0;
}

// The comparison is strict: with 1048576 bytes digested, a rewind to 1048576 changes nothing, one
// to 1048575 forces a restart.
bool PrefixDigest::rewound() { return slices_->takeEarliestRewind() < digested_; }

PrefixDigest::Step PrefixDigest::digestNextBlock() {
  const int64_t at = digested_;
  // The last block may be short: at 2097152 with the run ending at 2621440, it is 524288 bytes.
  const int64_t length = std::min(kBlockSize, slices_->onDiskRunEnd(at) - at);
  if (length <= 0) return Step::kIdle;
  for (int64_t got = 0; got < length;) {
    const int64_t n = file_->read(at + got, block_.data() + got, length - got);
    if (n <= 0) return Step::kFailed;
    got += n;
  }
  // Bytes given up while they were read may be half old, half new: read them again.
  if (slices_->takeEarliestRewind() < at + length) {
    restart();
    return Step::kRead;
  }
  // A hasher cannot take bytes back, so the block goes in after the rewind check.
  if (!hasher_->update(block_.data(), static_cast<size_t>(length))) return Step::kFailed;
  digested_ = at + length;
  return Step::kRead;
}

void PrefixDigest::run() {
  Result result = Result::CALCULATE_HASH_FAILED;
  for (;;) {
    bool finishing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
      // Sampled before the read: a kIdle that follows then proves the run exhausted, whereas a
      // later sample could miss bytes that landed in between.
      finishing = finishing_;
    }
    if (options_->stopRequested()) {
      result = Result::CANCELED;
      break;
    }
    if (rewound()) restart();
    const Step step = digestNextBlock();
    if (step == Step::kFailed) break;
    if (step == Step::kRead) continue;
    if (finishing) {
      // Every slice has stopped: nothing more arrives, and the digest has read it all.
      result = hasher_->finish(&digest_) ? Result::SUCCESSED : Result::CALCULATE_HASH_FAILED;
      break;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, kIdleWait, [this] { return quit_ || finishing_; });
  }
  std::lock_guard<std::mutex> lock(mutex_);
  result_ = result;
  done_ = true;
}

}  // namespace segdl
