#include "report/report_params.h"

#include "report/reporter.h"
#include "zorvic/zorvic_client.h"

namespace param {

void InitParams() {
  ZorvicClient::InitSDK(Zorvic::ZorvicConfig{});
  report::Reporter::Instance();
}

}  // namespace param
