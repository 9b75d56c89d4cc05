// Reporter: the process-wide report facade, the one door through which the program hands an
// event to the telemetry client. Creating it installs it as the foundation's report sink, so the
// foundation's own events (the HTTP functions' "cgi_monitor") reach the telemetry client too.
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

  // Hands the event to the telemetry client with priority 0. Never waits for delivery and
  // reports no failure; the caller's map is copied.
  void Report(const std::string& code, const base::ReportParams& params) const;

 private:
  Reporter();
};

}  // namespace report
