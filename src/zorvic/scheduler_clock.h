// The clock of the upload scheduler and the request store: a monotonic clock for the scheduler's
// passes and reloads, the wall clock in seconds for the store's back-off, and the pause between
// passes. Tests give one that runs faster than time.
//
// Thread-safe: called from the scheduler's thread and from Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace Zorvic {

class SchedulerClock {
 public:
  virtual ~SchedulerClock() = default;
  // Milliseconds on a monotonic clock.
  virtual int64_t SteadyMs() = 0;
  // Seconds since 1970-01-01 UTC.
  virtual int64_t UnixSeconds() = 0;
  // Waits `ms` milliseconds or until `wake` returns true (checked when woken by Notify).
  virtual void Pause(int64_t ms, const std::function<bool()>& wake) = 0;
  // Ends a Pause early when its `wake` condition holds.
  virtual void Notify() = 0;
};

// The real clocks.
SchedulerClock& RealClock();

}  // namespace Zorvic
