/*
 * Keeps one process-wide source function behind a mutex and calls it for each record requested.
 */
#include "report/report_context.h"

#include <mutex>

namespace report {

namespace {

std::mutex& SourceMutex() {
  static std::mutex mutex;
  return mutex;
}

ReportContextSource& Source() {
  static ReportContextSource source;
  return source;
}

}  // namespace

void SetReportContextSource(ReportContextSource source) {
  std::lock_guard lock(SourceMutex());
  Source() = std::move(source);
}

ReportContext CurrentReportContext() {
  ReportContextSource source;
  {
    // The source is copied here and called after the lock is released, so it may itself install
    // another source without deadlock.
    std::lock_guard lock(SourceMutex());
    source = Source();
  }
  return source ? source() : ReportContext{};
}

}  // namespace report
