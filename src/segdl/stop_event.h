// StopEvent: a flag with a condition variable. The downloader checks its own event and, when
// given, the caller's event wherever it looks for a stop.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace segdl {

class StopEvent {
 public:
  StopEvent() = default;
  StopEvent(const StopEvent&) = delete;
  StopEvent& operator=(const StopEvent&) = delete;

  // Sets the flag and wakes every waiter.
  void set();
  // Clears the flag and wakes every waiter.
  void reset();
  bool isSet() const;
  // Blocks until the flag is set or `milliseconds` have passed; returns the flag.
  bool wait(int64_t milliseconds) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  bool flag_ = false;
};

}  // namespace segdl
