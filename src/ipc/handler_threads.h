// The detached threads that run message and query handlers, one per accepted message. Their
// number is bounded: when the bound is reached the receive task waits for one to end, so a flood
// of messages slows the receiver instead of exhausting the process. An exception that escapes a
// handler ends only that handler.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace ipc {

class HandlerThreads {
 public:
  static constexpr int kMaxRunning = 64;

  HandlerThreads() = default;
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs `work` on a new detached thread, first waiting while kMaxRunning handlers run. False
  // (and `work` not run) when `give_up` turns true during that wait. Raises std::system_error
  // when no thread can be made.
  bool Start(std::function<void()> work, const std::function<bool()>& give_up);

  // Waits up to `timeout` for every running handler to end; true when none runs.
  bool WaitIdle(std::chrono::milliseconds timeout);

  int running() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int running_ = 0;
};

}  // namespace ipc
