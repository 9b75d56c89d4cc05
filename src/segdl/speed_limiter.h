// SpeedLimiter: holds the body bytes of one whole download to max_speed bytes per second,
// however many slices share it. A slice asks before it takes a block that libcurl hands it; a
// block that does not fit yet pauses that transfer (libcurl keeps the block), and the transfer
// loop lets it go on once the block fits. Over any stretch of t seconds the download takes at
// most max_speed * t bytes plus one bucket, a bucket being an eighth of a second's worth (at least
// one block), so a tiny limit is honoured too and still makes progress.
//
// Threading: used only on the download task.
#pragma once

#include <chrono>
#include <cstdint>

namespace segdl {

class SpeedLimiter {
 public:
  // `bytes_per_second` of 0 or less means no limit.
  explicit SpeedLimiter(int64_t bytes_per_second);
  SpeedLimiter(const SpeedLimiter&) = delete;
  SpeedLimiter& operator=(const SpeedLimiter&) = delete;

  bool limited() const { return rate_ > 0; }
  // The largest block a transfer should read at a time, in bytes (libcurl's buffer size).
  long blockSize() const { return block_size_; }
  // Takes `bytes` when they fit now and returns true; returns false, taking nothing, when the
  // caller must wait. Always true without a limit.
  bool take(int64_t bytes);
  // Milliseconds until `bytes` fit; 0 when they fit now or there is no limit.
  int64_t waitMs(int64_t bytes);

 private:
  using Clock = std::chrono::steady_clock;
  void refill();

  const int64_t rate_;
  const long block_size_;
  const double bucket_;
  double tokens_ = 0;
  Clock::time_point last_;
};

}  // namespace segdl
