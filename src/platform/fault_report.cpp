#include "platform/fault_report.h"

#include <atomic>
#include <mutex>
#include <set>

namespace platform {
namespace {

std::atomic<FaultReporter> reporter{nullptr};

// Never destroyed: detached threads may still meet faults while the process exits.
std::mutex& ReportedMutex() {
  static std::mutex& mu = *new std::mutex;
  return mu;
}
std::set<std::string>& Reported() {
  static auto& reported = *new std::set<std::string>;
  return reported;
}

}  // namespace

void SetFaultReporter(FaultReporter r) { reporter.store(r); }

void ReportFault(const std::string& key, const std::string& text) {
  const FaultReporter r = reporter.load();
  if (!r) return;
  {
    std::lock_guard lock(ReportedMutex());
    if (!Reported().insert(key).second) return;
  }
  r(text);
}

}  // namespace platform
