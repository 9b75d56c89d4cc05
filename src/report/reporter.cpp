#include "report/reporter.h"

#include <memory>

#include "zorvic/zorvic_client.h"

namespace report {

namespace {

class ReporterSink : public base::ReportSink {
 public:
  void Report(const std::string& code, const base::ReportParams& params) override {
    Reporter::Instance().Report(code, params);
  }
};

}  // namespace

Reporter::Reporter() { base::SetReportSink(std::make_shared<ReporterSink>()); }

Reporter& Reporter::Instance() {
  // Never destroyed: detached threads may still report while the process exits.
  static Reporter* instance = new Reporter();
  return *instance;
}

void Reporter::Report(const std::string& code, const base::ReportParams& params) const {
  ZorvicClient::Report(code, params, 0);
}

}  // namespace report
