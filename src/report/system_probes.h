// Probes of the processor, the hypervisor and the board, as the start-up's env-status report and
// the report parameters read them.
//
// Thread-safe: each once-per-process probe is guarded by a once flag.
#pragma once

#include <cstdint>
#include <string>

namespace report {

// Asks once per process whether a hypervisor runs; later calls do nothing. The state stays -1
// when the system does not answer.
void DetectHypervisor();
// -1 not determined, 0 no hypervisor, 1 a hypervisor runs.
int32_t HypervisorState();

// Computed once per process: 1 when the processor offers hardware virtualisation (Intel VMX, AMD
// SVM), 0 when it does not, -1 for other processor vendors.
int32_t GetCpuVtSupport();

// The baseboard's maker with carriage returns, line feeds, blanks and the word "Manufacturer"
// removed (a maker printed as two words comes back as one); empty when unknown.
std::string GetBaseBoardVendor();

}  // namespace report
