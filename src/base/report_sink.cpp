#include "base/report_sink.h"

#include <mutex>

namespace base {

namespace {

std::mutex& SinkMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}

std::shared_ptr<ReportSink>& Sink() {
  // Never destroyed: detached threads may still report while the process exits.
  static std::shared_ptr<ReportSink>& sink = *new std::shared_ptr<ReportSink>;
  return sink;
}

}  // namespace

std::shared_ptr<ReportSink> SetReportSink(std::shared_ptr<ReportSink> sink) {
  std::lock_guard lock(SinkMutex());
  std::swap(Sink(), sink);
  return sink;
}

void ReportEvent(const std::string& code, const ReportParams& params) {
  std::shared_ptr<ReportSink> sink;
  {
    std::lock_guard lock(SinkMutex());
    sink = Sink();
  }
  if (sink) sink->Report(code, params);
}

}  // namespace base
