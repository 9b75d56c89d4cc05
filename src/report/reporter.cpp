#include "report/reporter.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "zorvic/transport_mgr.h"
#include "zorvic/zorvic_client.h"

namespace report {

namespace {

// Set once the first deferred report has been through the client; never cleared.
std::atomic<bool> g_first_report_done{false};

class ReporterSink : public base::ReportSink {
 public:
  void Report(const std::string& code, const base::ReportParams& params) override {
    Reporter::Instance().Report(code, params);
  }
};

struct DeferredReport {
  std::string code;
  base::ReportParams params;
};

void DeferredReportThreadProc(std::unique_ptr<DeferredReport> report) {
  ZorvicClient::Report(report->code, report->params, Zorvic::kPriorityNormal);
  g_first_report_done.exchange(true);
  Zorvic::TransportMgr::GetInstance().EndHandOver();
}

}  // namespace

Reporter::Reporter() { base::SetReportSink(std::make_shared<ReporterSink>()); }

Reporter& Reporter::Instance() {
  // Never destroyed: detached threads may still report while the process exits.
  static Reporter* instance = new Reporter();
  return *instance;
}

void Reporter::Report(const std::string& code, const base::ReportParams& params) const {
  if (g_first_report_done.load()) {
    ZorvicClient::Report(code, params, Zorvic::kPriorityNormal);
    return;
  }
  // The client's first report draws the session key and may start the probes its getters read:
  // the caller does not wait for that.
  // The upload scheduler's stop waits for a deferred report as for a queued one.
  Zorvic::TransportMgr::GetInstance().BeginHandOver();
  auto report = std::make_unique<DeferredReport>(DeferredReport{code, params});
  try {
    std::thread(&DeferredReportThreadProc, std::move(report)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the event still goes out, on the caller's thread.
    ZorvicClient::Report(code, params, Zorvic::kPriorityNormal);
    Zorvic::TransportMgr::GetInstance().EndHandOver();
  }
}

}  // namespace report
