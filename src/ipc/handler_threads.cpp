/*
 * Runs queued work on detached threads under a limit, with one mutex guarding the queue and both
 * counters. Start queues the work and wakes or makes a thread; Worker takes it, runs it unlocked
 * and signals `finished_`, which Start and WaitIdle wait on.
 */
#include "ipc/handler_threads.h"

#include <thread>

namespace ipc {
namespace {

constexpr auto kIdleLife = std::chrono::seconds(1);

}  // namespace

bool HandlerThreads::Start(std::function<void()> work, const std::function<bool()>& give_up) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (busy_ >= kMaxRunning) {
    if (give_up()) return false;
    // give_up has no signal of its own, so it is asked again about every 50 ms.
    finished_.wait_for(lock, std::chrono::milliseconds(50));
  }
  queue_.push_back(std::move(work));
  ++busy_;
  if (idle_ > 0) {
    queued_.notify_one();
    return true;
  }
  try {
    // The detached thread uses `this`, even idle after WaitIdle has returned, so the object must
    // outlive it.
    std::thread([this] { Worker(); }).detach();
  } catch (...) {
    // The lock was held since the push, so the last entry is still this work.
    queue_.pop_back();
    --busy_;
    finished_.notify_all();
    throw;
  }
  return true;
}

void HandlerThreads::Worker() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    const bool have_work = queued_.wait_for(lock, kIdleLife, [this] { return !queue_.empty(); });
    --idle_;
    if (!have_work) return;
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
      // A handler that lets an error escape loses its message, not the process.
    }
    work = nullptr;  // the packet it held goes before the next one is taken
    lock.lock();
    --busy_;
    finished_.notify_all();
  }
}

bool HandlerThreads::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return finished_.wait_for(lock, timeout, [this] { return busy_ == 0; });
}

int HandlerThreads::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return busy_;
}

}  // namespace ipc
