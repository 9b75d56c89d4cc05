#include "report/reporter.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logger.h"
#include "report/report_limits.h"
#include "zorvic/transport_mgr.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

// How long Stop waits for a report the worker is handing over after the scheduler's own wait:
// one client call, which never waits for the network.
constexpr auto kHandOverWait = std::chrono::milliseconds(250);

// Set once the first deferred report has been through the client; never cleared.
std::atomic<bool> g_first_report_done{false};

struct DeferredReport {
  std::string code;
  base::ReportParams params;
};

// The deferred reports and their one worker. Never destroyed: reports may come from detached
// threads while the process exits.
struct Deferred {
  std::mutex mutex;
  std::condition_variable work;  // the worker waits here
  std::condition_variable idle;  // Stop waits here for the worker's hand-over
  std::deque<DeferredReport> queue;
  bool ready = false;    // the client is configured
  bool stopped = false;  // Stop ran: nothing is deferred any more
  bool busy = false;     // the worker is in the client
  bool worker_started = false;
  bool worker_failed = false;
};

Deferred& State() {
  static Deferred* state = new Deferred;
  return *state;
}

Zorvic::TransportMgr& Scheduler() { return Zorvic::TransportMgr::GetInstance(); }

void Deliver(const std::string& code, const base::ReportParams& params) {
  try {
    ZorvicClient::Report(code, params, Zorvic::kPriorityNormal);
  } catch (const std::exception& e) {
    TLOG("report {} not delivered: {}", code, e.what());
  } catch (...) {
    TLOG("report {} not delivered", code);
  }
}

void WorkerMain() {
  Deferred& d = State();
  std::unique_lock lock(d.mutex);
  for (;;) {
    d.work.wait(lock, [&] { return d.stopped || (d.ready && !d.queue.empty()); });
    if (d.stopped) return;
    DeferredReport report = std::move(d.queue.front());
    d.queue.pop_front();
    d.busy = true;
    lock.unlock();
    Deliver(report.code, report.params);
    g_first_report_done.exchange(true);
    Scheduler().EndHandOver();
    lock.lock();
    d.busy = false;
    d.idle.notify_all();
  }
}

// Starts the worker once; false when it cannot be had.
bool EnsureWorker(Deferred& d) {
  if (!d.worker_started && !d.worker_failed) {
    try {
      std::thread(&WorkerMain).detach();
      d.worker_started = true;
    } catch (const std::system_error& e) {
      d.worker_failed = true;
      TLOG("report worker not started: {}", e.what());
    }
  }
  return d.worker_started;
}

class ReporterSink : public base::ReportSink {
 public:
  void Report(const std::string& code, const base::ReportParams& params) override {
    Reporter::Instance().Report(code, params);
  }
};

void StopAtExit() { Reporter::Instance().Stop(); }

}  // namespace

Reporter::Reporter() {
  base::SetReportSink(std::make_shared<ReporterSink>());
  std::atexit(&StopAtExit);
}

Reporter& Reporter::Instance() {
  static Reporter* instance = new Reporter();
  return *instance;
}

bool Reporter::direct() const { return g_first_report_done.load(); }

void Reporter::Report(const std::string& code, const base::ReportParams& params) const {
  try {
    base::ReportParams fitted = params;
    FitEventParams(code, fitted);
    if (g_first_report_done.load()) {
      Deliver(code, fitted);
      return;
    }
    Deferred& d = State();
    std::unique_lock lock(d.mutex);
    if (d.stopped) {
      lock.unlock();
      Deliver(code, fitted);
      return;
    }
    if (!EnsureWorker(d) || d.queue.size() >= kMaxDeferredReports) {
      if (!d.ready) {
        TLOG("report {} dropped: the client is not configured and no report can wait", code);
        return;
      }
      lock.unlock();
      Deliver(code, fitted);
      return;
    }
    // The scheduler's stop waits for a deferred report as for a queued one.
    Scheduler().BeginHandOver();
    d.queue.push_back(DeferredReport{code, std::move(fitted)});
    d.work.notify_one();
  } catch (...) {
    // A report must never break its caller; only a lack of memory can bring us here.
  }
}

void Reporter::OnClientReady() {
  Deferred& d = State();
  std::lock_guard lock(d.mutex);
  d.ready = true;
  d.work.notify_one();
}

void Reporter::Stop() {
  static std::once_flag once;
  std::call_once(once, [] {
    Scheduler().Stop();
    Deferred& d = State();
    std::unique_lock lock(d.mutex);
    d.stopped = true;
    const size_t dropped = d.queue.size();
    for (size_t i = 0; i < dropped; ++i) Scheduler().EndHandOver();
    d.queue.clear();
    d.work.notify_all();
    d.idle.wait_for(lock, kHandOverWait, [&] { return !d.busy; });
    if (dropped != 0) TLOG("{} deferred reports dropped at shut-down", dropped);
  });
}

}  // namespace report
