// Reporter: the process-wide report facade, the one door through which the program hands an
// event to the telemetry client. Creating it installs it as the foundation's report sink, so the
// foundation's own events (the HTTP functions' "cgi_monitor") reach the telemetry client too.
//
// Until the client has completed its first report, each report runs the client on a thread of
// its own and the caller returns at once; from then on the client runs on the caller's thread
// (it never waits for the network). Deferred reports reach the client in no particular order.
//
// Thread-safe: Instance and Report may be called from any thread at any time.
#pragma once

#include <string>

#include "base/report_sink.h"

namespace report {

class Reporter {
 public:
  // The process-wide facade, created on first use.
  static Reporter& Instance();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Hands the event to the telemetry client with the normal priority. Never waits for delivery
  // and reports no failure; a deferred report works on its own copy of the caller's map.
  void Report(const std::string& code, const base::ReportParams& params) const;

 private:
  Reporter();
};

}  // namespace report
