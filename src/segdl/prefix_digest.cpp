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
                                                  const std::vector<std::shared_ptr<Slice>>* slices,
                                                  TargetFile* file) {
  if (!Hasher::Make(hash_type)) return nullptr;
  std::unique_ptr<PrefixDigest> digest(new PrefixDigest(hash_type, options, slices, file));
  digest->thread_ = std::thread([raw = digest.get()] { raw->run(); });
  return digest;
}

PrefixDigest::PrefixDigest(int32_t hash_type, const Options* options,
                           const std::vector<std::shared_ptr<Slice>>* slices, TargetFile* file)
    : hash_type_(hash_type),
      options_(options),
      slices_(slices),
      file_(file),
      hasher_(Hasher::Make(hash_type)),
      rewinds_seen_(slices->size(), -1),
      block_(kBlockSize) {}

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
  cursor_ = 0;
  std::fill(rewinds_seen_.begin(), rewinds_seen_.end(), -1);
}

bool PrefixDigest::rewound() const {
  const size_t last = std::min(cursor_, slices_->size() - 1);
  for (size_t i = 0; i <= last && !slices_->empty(); ++i) {
    if (rewinds_seen_[i] >= 0 && (*slices_)[i]->rewinds() != rewinds_seen_[i]) return true;
  }
  return false;
}

int64_t PrefixDigest::runEnd() const {
  int64_t end = digested_;
  for (size_t i = cursor_; i < slices_->size(); ++i) {
    const Slice& slice = *(*slices_)[i];
    const int64_t capacity = slice.capacity();
    end = slice.begin() + capacity;
    if (slice.end() == -1 || capacity < slice.end() - slice.begin() + 1) break;
  }
  return end;
}

PrefixDigest::Step PrefixDigest::digestNextBlock() {
  if (slices_->empty()) return Step::kIdle;
  // The slice holding the next byte, and its rewind count before its bytes are read.
  while (cursor_ + 1 < slices_->size() && (*slices_)[cursor_ + 1]->begin() <= digested_) {
    ++cursor_;
  }
  if (rewinds_seen_[cursor_] < 0) rewinds_seen_[cursor_] = (*slices_)[cursor_]->rewinds();
  const int64_t at = digested_;
  const int64_t length = std::min(kBlockSize, runEnd() - at);
  if (length <= 0) return Step::kIdle;
  for (int64_t got = 0; got < length;) {
    const int64_t n = file_->read(at + got, block_.data() + got, length - got);
    if (n <= 0) return Step::kFailed;
    got += n;
  }
  // Bytes given up while they were read may be half old, half new: read them again.
  if (rewound()) {
    restart();
    return Step::kRead;
  }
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
