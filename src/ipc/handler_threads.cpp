#include "ipc/handler_threads.h"

#include <thread>

namespace ipc {

bool HandlerThreads::Start(std::function<void()> work, const std::function<bool()>& give_up) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    while (running_ >= kMaxRunning) {
      if (give_up()) return false;
      changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++running_;
  }
  try {
    std::thread([this, work = std::move(work)] {
      try {
        work();
      } catch (...) {
        // A handler that lets an error escape loses its message, not the process.
      }
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      changed_.notify_all();
    }).detach();
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    changed_.notify_all();
    throw;
  }
  return true;
}

bool HandlerThreads::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return running_ == 0; });
}

int HandlerThreads::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

}  // namespace ipc
