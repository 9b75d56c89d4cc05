#include "segdl/speed_limiter.h"

#include <algorithm>
#include <cmath>

namespace segdl {
namespace {

// libcurl reads no less than this at a time.
constexpr long kMinimumBlock = 1024;
// Fewer, larger reads than libcurl's 16 KiB, at little memory per connection.
constexpr long kMaximumBlock = 128 * 1024;

long BlockSizeFor(int64_t rate) {
  if (rate <= 0) return kMaximumBlock;
  return static_cast<long>(std::clamp<int64_t>(rate / 8, kMinimumBlock, kMaximumBlock));
}

}  // namespace

SpeedLimiter::SpeedLimiter(int64_t bytes_per_second)
    : rate_(bytes_per_second),
      block_size_(BlockSizeFor(bytes_per_second)),
      // A bucket always holds a whole block, or a block larger than it would never fit.
      bucket_(std::max<double>(static_cast<double>(block_size_),
                               static_cast<double>(std::max<int64_t>(bytes_per_second, 0)) / 8)),
      last_(Clock::now()) {}

void SpeedLimiter::refill() {
  const Clock::time_point now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - last_).count();
  last_ = now;
  tokens_ = std::min(bucket_, tokens_ + seconds * static_cast<double>(rate_));
}

bool SpeedLimiter::take(int64_t bytes) {
  if (!limited()) return true;
  refill();
  // A block larger than the bucket (libcurl should never hand one) waits for a full bucket.
  const double needed = std::min(static_cast<double>(bytes), bucket_);
  if (tokens_ < needed) return false;
  tokens_ -= static_cast<double>(bytes);
  return true;
}

int64_t SpeedLimiter::waitMs(int64_t bytes) {
  if (!limited()) return 0;
  refill();
  const double missing = std::min(static_cast<double>(bytes), bucket_) - tokens_;
  if (missing <= 0) return 0;
  return static_cast<int64_t>(std::ceil(missing * 1000.0 / static_cast<double>(rate_)));
}

}  // namespace segdl
