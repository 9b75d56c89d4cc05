// Prints the environment record as the gateway requests send it, one JSON line per call:
//   env_info_child          one call
//   env_info_child change   two calls, with the graphics cache and the processor changed between
#include <cstdio>
#include <cstring>
#include <fstream>

#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/machine.h"
#include "report/env_info.h"

namespace {

void Print() {
  report::EnvInfo info;
  std::printf("%s\n", nlohmann::json(report::CollectEnvInfo(info)).dump().c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  base::ProductPaths::Instance().Init(L"Tolvane");
  Print();
  if (argc == 2 && std::strcmp(argv[1], "change") == 0) {
    base::RegWriteString(base::HKEY_LOCAL_MACHINE,
                         L"SOFTWARE\\Quorvel\\Tolvane\\Env\\GraphicInfo\\env_info_child",
                         L"OpenglRenderer", L"changed");
    nlohmann::json facts = platform::Machine()->raw();
    facts["processor"]["brand"] = "changed";
    std::ofstream(platform::MachineFile("machine.json.tmp")) << facts.dump();
    std::rename(platform::MachineFile("machine.json.tmp").c_str(),
                platform::MachineFile("machine.json").c_str());
    Print();
  }
  return 0;
}
