// TransportMgr: the telemetry client's upload scheduler, one process-wide object. It takes every
// event that ZorvicClient::Report queues and delivers it on its own thread, so reporting never
// waits. Delivery here is a line of JSON in <root>/reports.jsonl:
//   {"code":"...","params":{...},"pid":123,"priority":0,"time_ms":1700000000000}
// Texts that are not valid UTF-8 are written with U+FFFD in their place.
//
// Thread-safe: every member may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/report_sink.h"

class TransportMgr {
 public:
  // The process-wide scheduler, created on first use.
  static TransportMgr& GetInstance();

  TransportMgr() = default;
  // Ends the thread without waiting for queued events.
  ~TransportMgr();
  TransportMgr(const TransportMgr&) = delete;
  TransportMgr& operator=(const TransportMgr&) = delete;

  // Starts the delivery thread; later calls do nothing. `stop_timeout_ms` bounds Stop's wait.
  void Start(int32_t stop_timeout_ms);
  // Queues one event. Before Start it waits for the thread; after Stop it is dropped.
  void Enqueue(const std::string& code, const base::ReportParams& params, int priority);
  // Waits up to the stop time-out for the queue to drain, then ends the thread; events still
  // queued then are dropped. Only the first call does anything.
  void Stop();

 private:
  struct Event {
    std::string code;
    base::ReportParams params;
    int priority = 0;
    int64_t time_ms = 0;
  };
  void WorkLoop();

  std::mutex mutex_;
  std::condition_variable wake_;     // the thread: new events or the end
  std::condition_variable drained_;  // Stop: the queue ran empty
  std::deque<Event> queue_;
  size_t in_flight_ = 0;
  bool started_ = false;
  bool stopped_ = false;
  bool exit_requested_ = false;
  int32_t stop_timeout_ms_ = 1000;
  std::thread worker_;
};
