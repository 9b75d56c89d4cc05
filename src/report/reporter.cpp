#include "report/reporter.h"

#include <memory>

#include "zorvic/zorvic_client.h"

namespace {

class ReporterSink : public ReportSink {
 public:
  void Report(const std::string& code, const ReportParams& params) override {
    Reporter::Instance().Report(code, params);
  }
};

}  // namespace

Reporter::Reporter() { SetReportSink(std::make_shared<ReporterSink>()); }

Reporter& Reporter::Instance() {
  // Never destroyed: detached threads may still report while the process exits.
  static Reporter* instance = new Reporter();
  return *instance;
}

void Reporter::Report(const std::string& code, const ReportParams& params) const {
  ZorvicClient::Report(code, params, 0);
}
