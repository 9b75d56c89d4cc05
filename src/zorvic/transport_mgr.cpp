#include "zorvic/transport_mgr.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/record_file.h"
#include "platform/system.h"

namespace {

constexpr const char* kReportsFile = "reports.jsonl";

}  // namespace

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed: detached threads may still report while the process exits.
  static TransportMgr* instance = new TransportMgr();
  return *instance;
}

TransportMgr::~TransportMgr() {
  // At process exit without a Stop nothing more is delivered: the thread only ends.
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    exit_requested_ = true;
  }
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void TransportMgr::Start(int32_t stop_timeout_ms) {
  std::lock_guard lock(mutex_);
  if (started_ || stopped_) return;
  started_ = true;
  stop_timeout_ms_ = stop_timeout_ms;
  worker_ = std::thread(&TransportMgr::WorkLoop, this);
}

void TransportMgr::Enqueue(const std::string& code, const base::ReportParams& params,
                           int priority) {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  {
    std::lock_guard lock(mutex_);
    if (stopped_ || exit_requested_) return;
    queue_.push_back({code, params, priority, now});
  }
  wake_.notify_one();
}

void TransportMgr::Stop() {
  std::unique_lock lock(mutex_);
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    drained_.wait_for(lock, std::chrono::milliseconds(std::max(stop_timeout_ms_, 0)),
                      [this] { return queue_.empty() && in_flight_ == 0; });
  }
  exit_requested_ = true;
  queue_.clear();
  lock.unlock();
  wake_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void TransportMgr::WorkLoop() {
  const int32_t pid = platform::CurrentProcessId();
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || exit_requested_; });
    if (exit_requested_) return;
    Event event = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    lock.unlock();
    const nlohmann::json line = {{"code", event.code},
                                 {"params", event.params},
                                 {"pid", pid},
                                 {"priority", event.priority},
                                 {"time_ms", event.time_ms}};
    platform::AppendRecordLine(kReportsFile,
                               line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    lock.lock();
    --in_flight_;
    if (queue_.empty() && in_flight_ == 0) drained_.notify_all();
  }
}
