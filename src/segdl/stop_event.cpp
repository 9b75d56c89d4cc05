/*
 * One mutex guards the flag, and waiters sleep on the condition variable until a setter changes
 * the flag and notifies them.
 */
#include "segdl/stop_event.h"

#include <chrono>

namespace segdl {

void StopEvent::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = true;
  }
  cond_.notify_all();
}

void StopEvent::reset() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = false;
  }
  cond_.notify_all();
}

bool StopEvent::isSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flag_;
}

bool StopEvent::wait(int64_t milliseconds) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate sends a waiter woken by reset() back to sleep for the remaining time.
  cond_.wait_for(lock, std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                 [this] { return flag_; });
  return flag_;
}

}  // namespace segdl
