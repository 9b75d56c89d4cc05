// Where the foundation's events go. The report facade of the upper layers installs itself here at
// start-up; until then (and in tests that install nothing) events are dropped. Tests install a
// recording sink.
//
// Thread-safe: SetReportSink and ReportEvent may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

namespace base {

// The parameters of one event, ordered by name.
using ReportParams = std::map<std::string, std::string>;

class ReportSink {
 public:
  virtual ~ReportSink() = default;
  // Hands the event over; must not block on delivery and must not throw.
  virtual void Report(const std::string& code, const ReportParams& params) = 0;
};

// Installs the sink (null removes it); returns the previous one.
std::shared_ptr<ReportSink> SetReportSink(std::shared_ptr<ReportSink> sink);

// Sends one event to the installed sink.
void ReportEvent(const std::string& code, const ReportParams& params);

}  // namespace base
