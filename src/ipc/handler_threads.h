// The threads that run message and query handlers, each accepted message on a thread of its own
// while others run. Their number is bounded: when every one of them is busy the receive task waits
// for one to finish, so a flood of messages slows the receiver instead of exhausting the process.
// A thread that has finished its handler takes the next message, and ends after a second without
// one, so a steady stream does not pay for a new thread per message. An exception that escapes a
// handler ends only that handler.
//
// Safe for concurrent use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace ipc {

class HandlerThreads {
 public:
  static constexpr int kMaxRunning = 64;

  HandlerThreads() = default;
  HandlerThreads(const HandlerThreads&) = delete;
  HandlerThreads& operator=(const HandlerThreads&) = delete;

  // Runs `work` on a thread of its own, first waiting while kMaxRunning handlers run. False (and
  // `work` not run) when `give_up` turns true during that wait. Raises std::system_error when a
  // thread is needed and none can be made.
  bool Start(std::function<void()> work, const std::function<bool()>& give_up);

  // Waits up to `timeout` until no handler runs; true when none does.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // Handlers started and not yet finished.
  int running() const;

 private:
  void Worker();

  mutable std::mutex mutex_;
  std::condition_variable finished_;  // a handler finished
  std::condition_variable queued_;    // work waits for an idle thread
  std::deque<std::function<void()>> queue_;
  int busy_ = 0;  // handlers queued or running
  int idle_ = 0;  // threads waiting for work
};

}  // namespace ipc
