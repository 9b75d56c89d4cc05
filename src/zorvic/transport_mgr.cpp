/*
 * Runs the upload scheduler: one thread that owns the request lists and the store, and a pool that
 * performs the attempts. A request moves from the incoming list to the ready list, then to the
 * running list and the pool. Outcomes come back as queued tasks that the scheduler thread runs at
 * the start of a pass, which is why the lists need no lock. Shut-down has two steps: clearing
 * is_running_ turns the passes into draining ones, and exit_requested_ ends the loop even if work
 * remains.
 */
#include "zorvic/transport_mgr.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <system_error>

#include "zorvic/zorvic_log.h"
#include "zorvic/zorvic_utils.h"

namespace Zorvic {
namespace {

// While stopping the scheduler passes without its 300 ms pause; it still waits this long for
// news between passes instead of spinning.
constexpr int64_t kStoppingPassMs = 5;

// Set only by GetInstance, so the exit routine does not create a scheduler, and Start can tell the
// process's own scheduler from one built with its own Options, which gets no exit step.
std::atomic<TransportMgr*> g_instance{nullptr};

void StopInstanceAtExit() {
  if (TransportMgr* instance = g_instance.load()) instance->Stop();
}

}  // namespace

uint32_t WorkerCountFor(unsigned hardware_threads) {
  if (hardware_threads >= 4) return 4;
  if (hardware_threads == 3) return 3;
  return 2;
}

// ---- UploadWorkerPool ----

UploadWorkerPool::~UploadWorkerPool() { Stop(); }

void UploadWorkerPool::Start(uint32_t count) {
  std::lock_guard guard(start_stop_mutex_);
  if (pool_running_.load()) return;
  pool_running_.store(true);
  {
    // Cleared before the threads exist; a flag left set by an earlier Stop would make Take return
    // false and end them at once.
    std::lock_guard lock(queue_mutex_);
    queue_stop_ = false;
  }
  for (uint32_t i = 0; i < count; ++i) threads_.emplace_back(&UploadWorkerPool::ThreadMain, this);
}

void UploadWorkerPool::Stop() {
  std::lock_guard guard(start_stop_mutex_);
  if (!pool_running_.load()) return;
  pool_running_.store(false);
  {
    // Setting the flag under the queue's lock keeps a thread from testing it, missing the
    // notification and then sleeping on.
    std::lock_guard lock(queue_mutex_);
    queue_stop_ = true;
  }
  queue_condition_.notify_all();
  for (auto& thread : threads_) {
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();  // a task that stops its own pool cannot wait for itself
    } else {
      thread.join();
    }
  }
  threads_.clear();
}

void UploadWorkerPool::Post(std::function<void()> task) {
  {
    std::lock_guard lock(queue_mutex_);
    queue_tasks_.push_back(std::move(task));
  }
  queue_condition_.notify_one();
}

bool UploadWorkerPool::Take(std::function<void()>* task) {
  std::unique_lock lock(queue_mutex_);
  queue_condition_.wait(lock, [this] { return queue_stop_ || !queue_tasks_.empty(); });
  if (queue_stop_) return false;
  *task = std::move(queue_tasks_.front());
  queue_tasks_.pop_front();
  return true;
}

void UploadWorkerPool::ThreadMain() {
  std::function<void()> task;
  while (Take(&task)) {
    if (!pool_running_.load()) break;
    task();
    // Frees what the task captured, such as its request, before the thread blocks in Take again.
    task = nullptr;
  }
}

// ---- TransportMgr ----

TransportMgr& TransportMgr::GetInstance() {
  // Never destroyed: reports may still come from detached threads while the process exits; the
  // exit routine stops it instead.
  static TransportMgr* instance = [] {
    auto* mgr = new TransportMgr();
    g_instance.store(mgr);
    return mgr;
  }();
  return *instance;
}

TransportMgr::TransportMgr(Options options)
    : options_(std::move(options)),
      clock_(options_.clock ? *options_.clock : RealClock()),
      worker_count_(options_.worker_count ? options_.worker_count
                                          : WorkerCountFor(std::thread::hardware_concurrency())) {}

TransportMgr::~TransportMgr() {
  Stop();
  if (worker_thread_.joinable()) worker_thread_.join();
}

void TransportMgr::Start() {
  std::unique_lock lock(state_mutex_);
  if (started_.load() || stopped_.load()) return;
  config_ = options_.config ? *options_.config : ActiveConfig();
  if (this == g_instance.load()) {
    // OpenSSL must not clean up before the exit routine's last uploads and rebuilt bodies.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    SetExitStep(&StopInstanceAtExit);
  }
  try {
    // Set before the thread starts: a first pass that found it false would take itself for a
    // draining one and could end the loop.
    is_running_.store(true);
    worker_thread_ = std::thread(&TransportMgr::WorkLoop, this);
  } catch (const std::system_error& e) {
    is_running_.store(false);
    ZLOG(kLogError, "TransportMgr::Start") << "cannot start the scheduler: " << e.what();
    return;
  }
  // Set only once the thread exists, so a Stop after a failed start returns without waiting.
  started_.store(true);
  try {
    pool_.Stop();
    pool_.Start(worker_count_);
  } catch (const std::system_error& e) {
    ZLOG(kLogError, "TransportMgr::Start") << "cannot start every upload thread: " << e.what();
  }
  state_cv_.wait(lock, [this] { return init_done_.load(); });
}

void TransportMgr::Stop() {
  std::unique_lock lock(state_mutex_);
  if (stopped_.load()) return;
  stopped_.store(true);
  if (!started_.load()) return;  // nothing runs, nothing to wait for
  is_running_.store(false);
  clock_.Notify();
  const auto wait = std::chrono::milliseconds(std::max(config_.stop_timeout_ms, 0));
  state_cv_.wait_for(lock, wait, [this] { return drained_; });
  exit_requested_.store(true);
  // The scheduler thread locks state_mutex_ to report that it has drained, so joining it with the
  // mutex held could deadlock.
  lock.unlock();
  clock_.Notify();
  if (worker_thread_.joinable()) {
    if (worker_thread_.get_id() == std::this_thread::get_id()) {
      worker_thread_.detach();  // a task that stops its own scheduler cannot wait for itself
    } else {
      worker_thread_.join();
    }
  }
  pool_.Stop();
}

void TransportMgr::Enqueue(std::shared_ptr<ZorvicRequest> request) {
  std::lock_guard lock(incoming_mutex_);
  incoming_requests_.push_back(std::move(request));
}

void TransportMgr::QueueTask(std::function<void()> task) {
  {
    std::lock_guard lock(task_mutex_);
    tasks_.push_back(std::move(task));
  }
  if (!is_running_.load()) clock_.Notify();  // a draining scheduler wants to know at once
}

bool TransportMgr::HasTasks() {
  std::lock_guard lock(task_mutex_);
  return !tasks_.empty();
}

// Only queues the work, because the store and the running list belong to the scheduler thread; the
// captured pointer keeps the request alive until then.
void TransportMgr::OnRequestSucceed(std::shared_ptr<ZorvicRequest> request) {
  QueueTask([this, request] {
    if (storage_) storage_->DeleteRequest(request->id);
    RemoveRunningRequest(request);
    utils::LogRequest("Request_Succeed", request);
  });
}

void TransportMgr::OnRequestFailed(std::shared_ptr<ZorvicRequest> request) {
  QueueTask([this, request] { HandleFailedRequest(request); });
}

void TransportMgr::WorkLoop() {
  InitDB();
  for (;;) {
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(task_mutex_);
      // Swapped out so that the tasks run without task_mutex_ held and upload threads can go on
      // queueing outcomes.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();

    const bool running = is_running_.load();
    if (running) {
      StoreIncomingRequests();
      LoadStoredRequests();
    }
    // Posts no more than there are upload threads. With 4 workers, 3 requests running and 5 ready,
    // one is posted and 4 stay ready until a task above frees a slot.
    while (!ready_requests_.empty() && running_requests_.size() < worker_count_) {
      auto request = ready_requests_.front();
      ready_requests_.pop_front();
      running_requests_.push_back(request);
      PostRequest(request);
    }
    if (running) {
      clock_.Pause(options_.pass_ms, [this] { return !is_running_.load(); });
    } else {
      // Collected after the posting loop, so a request found here keeps the ready list non-empty
      // and forces another pass. An attempt whose outcome is still queued keeps the running list
      // non-empty in the same way.
      StoreIncomingRequests();
      if (ready_requests_.empty() && running_requests_.empty() && hand_overs_.load() == 0) {
        std::lock_guard lock(state_mutex_);
        drained_ = true;
        state_cv_.notify_all();
        break;
      }
      if (!HasTasks()) {
        clock_.Pause(kStoppingPassMs, [this] {
          return exit_requested_.load() || HasTasks() || hand_overs_.load() == 0;
        });
      }
    }
    if (exit_requested_.load()) break;
  }
  // Late arrivals wait in the store for the next run.
  std::vector<std::shared_ptr<ZorvicRequest>> late;
  {
    std::lock_guard lock(incoming_mutex_);
    late.swap(incoming_requests_);
  }
  for (const auto& request : late) {
    int64_t id = 0;
    if (storage_ && storage_->RecordRequest(request, false, &id)) request->id = id;
  }
}

// Runs on the scheduler thread. A store that fails to open is dropped, and the scheduler goes on
// with requests in memory only.
void TransportMgr::InitDB() {
  if (config_.enable_storage) {
    storage_ = std::make_shared<RequestStorage>(clock_, options_.factory);
    if (!storage_->Init(config_.db_path, config_)) {
      ZLOG(kLogError, "TransportMgr::InitDB") << "Storage init failed";
      storage_.reset();
    }
  }
  storage_present_.store(storage_ != nullptr);
  std::lock_guard lock(state_mutex_);
  init_done_.store(true);
  state_cv_.notify_all();
}

void TransportMgr::StoreIncomingRequests() {
  std::vector<std::shared_ptr<ZorvicRequest>> taken;
  {
    std::lock_guard lock(incoming_mutex_);
    taken.swap(incoming_requests_);
  }
  for (auto& request : taken) {
    int64_t id = 0;
    if (storage_ && storage_->RecordRequest(request, true, &id)) request->id = id;
    ready_requests_.push_back(std::move(request));
  }
}

void TransportMgr::LoadStoredRequests() {
  if (!storage_) return;
  // Rows of earlier runs go out at the first pass, so a short run delivers them too; later
  // loads come every reload interval.
  const int64_t now = clock_.SteadyMs();
  if (last_load_ms_ && now - *last_load_ms_ < options_.reload_ms) return;
  // Set even if the load is then skipped for lack of free slots, so the next try comes a full
  // interval later.
  last_load_ms_ = now;
  // Loads only when free slots outnumber ready requests: with 4 workers and 1 running, 3 are free,
  // so 2 ready requests allow a load and 3 do not. The min keeps the unsigned subtraction from
  // wrapping below zero.
  if (worker_count_ - std::min<size_t>(worker_count_, running_requests_.size()) <=
      ready_requests_.size()) {
    return;
  }
  for (auto& request : storage_->LoadPendingRequests()) {
    ready_requests_.push_back(std::move(request));
  }
}

// The attempt count goes into the parameters before the body is rebuilt, so the next upload
// carries it: attempts at 1 gives a report_count of 1. A retry keeps its place in the running
// list, so its slot is not given away; the third failure frees it. Without a store, nothing is
// left to reload after that.
void TransportMgr::HandleFailedRequest(const std::shared_ptr<ZorvicRequest>& request) {
  request->params["report_count"] = std::to_string(static_cast<uint32_t>(request->attempts));
  request->BuildBody();
  if (request->attempts >= 3) {
    RemoveRunningRequest(request);
    if (storage_) storage_->UpdateFailedRequest(request);
  } else {
    if (storage_) storage_->UpdateRequest(request);
    PostRequest(request);
  }
  utils::LogRequest("Request_Failed", request);
}

void TransportMgr::RemoveRunningRequest(const std::shared_ptr<ZorvicRequest>& request) {
  auto it = std::find(running_requests_.begin(), running_requests_.end(), request);
  if (it != running_requests_.end()) running_requests_.erase(it);
}

void TransportMgr::PostRequest(const std::shared_ptr<ZorvicRequest>& request) {
  pool_.Post([this, request] { request->RunRequest(*this); });
}

}  // namespace Zorvic
