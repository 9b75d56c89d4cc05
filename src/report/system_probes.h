// Probes of the processor, the operating system, the memory, the hypervisor and the board, as
// the report parameters, the environment record and the start-up's env-status report read them.
//
// Thread-safe: each once-per-process probe is guarded by a once flag; the others are stateless.
#pragma once

#include <cstdint>
#include <string>

namespace report {

enum CpuVendor : int32_t {
  kCpuVendorUnknown = 0,
  kCpuVendorIntel = 1,
  kCpuVendorAmd = 2,
  kCpuVendorOther = 3,
};

// "Unknown", "Intel", "AMD" or "Other".
const char* CpuVendorName(CpuVendor vendor);

// The vendor of CPUID leaf 0 (Unknown when the processor reports no leaf above 0) and the brand
// text; *brand is assigned only when the processor has a brand text.
void GetCpuInfo(CpuVendor* vendor, std::string* brand);

// The native processor architecture: "x86", "ARM", "IA64", "x64", "ARM64" or "Unknown".
std::string GetCpuArchitecture();

// Computed once per process: 1 when the processor offers hardware virtualisation (Intel VMX, AMD
// SVM), 0 when it does not, -1 for other processor vendors.
int32_t GetCpuVtSupport();

// Whether hardware virtualisation can be used: 1 when a hypervisor runs or the processor supports
// it and the firmware enabled it, 0 when not, -1 for processors of other vendors.
int32_t GetVtEnabled();

// The rules behind GetCpuVtSupport and GetVtEnabled, for given facts.
int32_t CpuVtSupportFor(const std::string& vendor_id, bool vmx, bool svm);
int32_t VtEnabledFor(int32_t hypervisor_state, int32_t vt_support, bool firmware_enabled);

// Asks once per process whether a hypervisor runs; later calls do nothing. The state stays -1
// when the system does not answer.
void DetectHypervisor();
// -1 not determined, 0 no hypervisor, 1 a hypervisor runs.
int32_t HypervisorState();

// The Windows version as "major.minor.build", the build cut to its low 16 bits.
std::string GetOsVersion();

// The installed memory in whole GiB: the installed KiB shifted right by 20 (truncated); when the
// installed memory is unknown or rounds to 0, the managed physical memory in GiB rounded up.
// 0 when neither is known.
int32_t GetPhysicalMemoryGib();

// The baseboard's maker with carriage returns, line feeds, blanks and the word "Manufacturer"
// removed (a maker written as two words comes back as one); empty when unknown. Read, never
// asked of a console program.
std::string GetBaseBoardVendor();

}  // namespace report
