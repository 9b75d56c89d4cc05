// Reporter: the process-wide report facade, the one door through which the program hands an
// event to the telemetry client. Creating it installs it as the foundation's report sink, so the
// foundation's own events (the HTTP functions' "cgi_monitor") reach the telemetry client too.
//
// Until the client has completed its first report, reports are deferred: the caller's event is
// copied into a bounded queue that one worker thread hands to the client, in the order of the
// calls, once start-up has configured the client (OnClientReady). The first report the worker
// completes switches the facade for good: from then on the client runs on the caller's thread
// (it never waits for the network). Every report is cut to the size rules (report_limits.h) on
// the caller's thread, before it is copied.
//
// Report never throws and never blocks on the network: a report that finds the queue full, or
// no worker, runs on the caller's thread (before the client is ready it is dropped with a log
// line instead). Stop ends the facade within the client's stop bound: the scheduler's stop waits
// for queued reports as for uploads, and what is still queued afterwards is dropped, so the
// worker never reaches into objects that the process exit destroys.
//
// Thread-safe: every member may be called from any thread at any time.
#pragma once

#include <cstddef>
#include <string>

#include "base/report_sink.h"

namespace report {

class Reporter {
 public:
  // Deferred reports that may wait at once.
  static constexpr size_t kMaxDeferredReports = 1024;

  // The process-wide facade, created on first use and never destroyed.
  static Reporter& Instance();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Hands the event to the telemetry client with the normal priority. The caller's map is not
  // changed and may go as soon as the call returns.
  void Report(const std::string& code, const base::ReportParams& params) const;

  // Start-up has configured the client: deferred reports may go to it.
  void OnClientReady();

  // Stops the telemetry upload scheduler (which waits up to its stop time-out for the queued and
  // deferred reports), then drops what is still deferred and waits a bounded time for a report
  // the worker is handing over. Reports made afterwards run on the caller's thread. Once per
  // process; later calls do nothing.
  void Stop();

  // Whether the first report has been through the client (reports now run on the caller).
  bool direct() const;

 private:
  Reporter();
};

}  // namespace report
