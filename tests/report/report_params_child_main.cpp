// Runs the start-up probe of the report parameters once in a process of its own (the hypervisor
// and processor answers are kept per process), so that each machine a test describes gets a
// fresh one:
//   report_params_child probe
#include <cstring>

#include "base/product_paths.h"
#include "report/report_params.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "probe") != 0) return 2;
  base::ProductPaths::Instance().Init(L"Tolvane");
  param::ProbeVirtualizationAndGraphics();
  return 0;
}
