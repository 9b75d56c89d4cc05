/*
 * Implements the scheduler's clock on std::chrono, with a condition variable for the pause between
 * passes.
 */
#include "zorvic/scheduler_clock.h"

#include <condition_variable>
#include <mutex>

namespace Zorvic {
namespace {

class RealSchedulerClock : public SchedulerClock {
 public:
  int64_t SteadyMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  int64_t UnixSeconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void Pause(int64_t ms, const std::function<bool()>& wake) override {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, std::chrono::milliseconds(ms), wake);
  }
  // Taking the lock first means a Pause that has just tested wake is already waiting when the
  // signal comes.
  void Notify() override {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

}  // namespace

// The object is never deleted, so it stays usable during static destruction.
SchedulerClock& RealClock() {
  static RealSchedulerClock* clock = new RealSchedulerClock;
  return *clock;
}

}  // namespace Zorvic
