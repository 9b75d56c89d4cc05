// TransportMgr: the telemetry client's upload scheduler, one per process. It takes over every
// request that ZorvicClient::Report built, records it in the request store, hands it to an
// upload thread for one attempt at a time, and decides after each attempt: a success deletes
// the stored row; a failure is retried at once up to the third attempt and then goes back to the
// store, from which it is reloaded with a growing back-off (stored requests are never given up).
// At shut-down Stop waits a bounded time for what is in flight, records what is still arriving,
// and ends its threads.
//
// One scheduler thread alone touches the store and the request lists, passing every 300 ms
// while running, reloading stored rows at its first pass and then every 5 seconds; a pool of
// 2 to 4 upload threads runs the attempts. Report never waits: it appends to the incoming list,
// which the next pass collects.
//
// Stop ends within stop_timeout_ms plus the bound of the attempts in flight (1.5 s each once a
// stop has begun). Stop without Start, a second Stop and Start after Stop do nothing; a negative
// stop time-out does not wait.
//
// Thread-safe: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "zorvic/request_storage.h"
#include "zorvic/scheduler_clock.h"
#include "zorvic/zorvic_config.h"
#include "zorvic/zorvic_request.h"

namespace Zorvic {

// Upload threads for a machine with `hardware_threads`: 4 from 4 on, 3 for 3, else 2.
uint32_t WorkerCountFor(unsigned hardware_threads);

// The upload threads: run posted tasks in order of posting.
class UploadWorkerPool {
 public:
  UploadWorkerPool() = default;
  ~UploadWorkerPool();
  UploadWorkerPool(const UploadWorkerPool&) = delete;
  UploadWorkerPool& operator=(const UploadWorkerPool&) = delete;

  // Starts `count` threads unless the pool runs; tasks queued earlier stay queued for them.
  void Start(uint32_t count);
  // Ends the threads after their current task; queued tasks stay queued and do not run.
  void Stop();
  void Post(std::function<void()> task);

 private:
  bool Take(std::function<void()>* task);
  void ThreadMain();

  std::vector<std::thread> threads_;
  bool queue_stop_ = false;
  std::mutex queue_mutex_;
  std::condition_variable queue_condition_;
  std::deque<std::function<void()>> queue_tasks_;
  std::mutex start_stop_mutex_;
  std::atomic<bool> pool_running_{false};
};

class TransportMgr : public RequestHooks {
 public:
  struct Options {
    SchedulerClock* clock = nullptr;     // default: the real clocks
    uint32_t worker_count = 0;           // default: WorkerCountFor(hardware concurrency)
    RequestFactory factory;              // for stored rows; default ZorvicRequest::Create
    std::optional<ZorvicConfig> config;  // default: the active configuration at Start
    int64_t pass_ms = 300;               // pause between passes while running
    int64_t reload_ms = 5000;            // interval of store reloads
  };

  // The process's scheduler, created on first use; a started one is stopped at process exit.
  static TransportMgr& GetInstance();

  explicit TransportMgr(Options options);
  TransportMgr() : TransportMgr(Options{}) {}
  // Stops the scheduler when nobody did.
  ~TransportMgr() override;
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the scheduler thread and the upload threads and returns once the store is open (or
  // failed to open). A running or stopped scheduler is not started again.
  void Start();
  // Waits up to stop_timeout_ms for the requests in flight, then ends the threads. Requests
  // arriving until the scheduler thread ends are recorded (running 0) for the next run.
  void Stop();

  // Hands over a request built by Report. Never blocks on the store or the network.
  void Enqueue(std::shared_ptr<ZorvicRequest> request);

  // A report on its way to Enqueue (one deferred to a thread of its own counts from the moment
  // it is deferred): a stop waits for it, within its time-out, as for a queued request, so the
  // last reports of a run are not lost at shut-down.
  void BeginHandOver() { hand_overs_.fetch_add(1); }
  void EndHandOver() {
    hand_overs_.fetch_sub(1);
    if (!is_running_.load()) clock_.Notify();
  }

  void OnRequestSucceed(std::shared_ptr<ZorvicRequest> request) override;
  void OnRequestFailed(std::shared_ptr<ZorvicRequest> request) override;
  const std::atomic<bool>& is_running() const override { return is_running_; }

  uint32_t worker_count() const { return worker_count_; }
  // True when the store opened (after Start).
  bool has_storage() const { return storage_present_.load(); }

 private:
  void WorkLoop();
  void InitDB();
  void StoreIncomingRequests();
  void LoadStoredRequests();
  void HandleFailedRequest(const std::shared_ptr<ZorvicRequest>& request);
  void RemoveRunningRequest(const std::shared_ptr<ZorvicRequest>& request);
  void PostRequest(const std::shared_ptr<ZorvicRequest>& request);
  void QueueTask(std::function<void()> task);
  bool HasTasks();

  Options options_;
  SchedulerClock& clock_;
  const uint32_t worker_count_;
  ZorvicConfig config_;  // fixed at Start

  std::atomic<bool> init_done_{false};
  std::atomic<bool> stopped_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> is_running_{false};
  std::atomic<bool> exit_requested_{false};
  std::atomic<bool> storage_present_{false};
  std::atomic<int64_t> hand_overs_{0};

  std::mutex state_mutex_;  // guards the drained flag and init_done waits; serialises Start/Stop
  std::condition_variable state_cv_;
  bool drained_ = false;

  std::thread worker_thread_;
  std::mutex task_mutex_;
  std::mutex incoming_mutex_;
  std::vector<std::function<void()>> tasks_;
  std::vector<std::shared_ptr<ZorvicRequest>> incoming_requests_;
  std::list<std::shared_ptr<ZorvicRequest>> ready_requests_;    // scheduler thread only
  std::list<std::shared_ptr<ZorvicRequest>> running_requests_;  // scheduler thread only
  std::shared_ptr<RequestStorage> storage_;                     // scheduler thread only
  std::optional<int64_t> last_load_ms_;                         // scheduler thread only
  UploadWorkerPool pool_;
};

}  // namespace Zorvic
