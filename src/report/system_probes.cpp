/*
 * Answers questions about the machine through the platform layer and reduces each answer to a
 * small number or a short text. The virtualisation answer is built in steps: the hypervisor state
 * is asked once and kept in an atomic, processor support is computed once from the vendor id and
 * two feature flags, and the firmware flag is read on each call that gets that far. The rules
 * themselves take plain values, so they can be run without asking the machine. The other probes
 * ask anew at each call and keep nothing.
 */
#include "report/system_probes.h"

#include <atomic>
#include <mutex>

#include "platform/memory.h"
#include "platform/processor.h"
#include "platform/system.h"

namespace report {

namespace {

// Written only inside DetectHypervisor's once block, so a reader that comes before it sees -1 and
// not a false 0.
std::atomic<int32_t> g_hypervisor_state{-1};

void RemoveAll(std::string& text, const std::string& word) {
  // The search starts at the front again after each erase, so a match formed by the joined ends
  // goes too: taking "ab" from "aabb" leaves nothing. The word must not be empty, or find would
  // succeed without end.
  for (size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
}

}  // namespace

const char* CpuVendorName(CpuVendor vendor) {
  switch (vendor) {
    case kCpuVendorIntel:
      return "Intel";
    case kCpuVendorAmd:
      return "AMD";
    case kCpuVendorOther:
      return "Other";
    default:
      return "Unknown";
  }
}

void GetCpuInfo(CpuVendor* vendor, std::string* brand) {
  const std::string text = platform::ProcessorBrand();
  if (!text.empty()) *brand = text;
  const std::string id = platform::ProcessorVendorId();
  if (id.empty()) {
    *vendor = kCpuVendorUnknown;
  } else if (id == "GenuineIntel") {
    *vendor = kCpuVendorIntel;
  } else if (id == "AuthenticAMD") {
    *vendor = kCpuVendorAmd;
  } else {
    *vendor = kCpuVendorOther;
  }
}

std::string GetCpuArchitecture() {
  switch (platform::NativeProcessorArchitecture()) {
    case platform::PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    case platform::PROCESSOR_ARCHITECTURE_ARM:
      return "ARM";
    case platform::PROCESSOR_ARCHITECTURE_IA64:
      return "IA64";
    case platform::PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case platform::PROCESSOR_ARCHITECTURE_ARM64:
      return "ARM64";
    default:
      return "Unknown";
  }
}

int32_t CpuVtSupportFor(const std::string& vendor_id, bool vmx, bool svm) {
  if (vendor_id == "GenuineIntel") return vmx ? 1 : 0;
  if (vendor_id == "AuthenticAMD") return svm ? 1 : 0;
  return -1;
}

// The order of the tests matters: a running hypervisor gives 1 even when vt_support is -1, and
// only after that is -1 passed on. For example (0, 1, false) gives 0 and (-1, -1, true) gives -1.
int32_t VtEnabledFor(int32_t hypervisor_state, int32_t vt_support, bool firmware_enabled) {
  if (hypervisor_state == 1) return 1;
  if (vt_support == -1) return -1;
  return vt_support == 1 && firmware_enabled ? 1 : 0;
}

int32_t GetCpuVtSupport() {
  static const int32_t support = CpuVtSupportFor(
      platform::ProcessorVendorId(), platform::ProcessorHasVmx(), platform::ProcessorHasSvm());
  return support;
}

int32_t GetVtEnabled() {
  DetectHypervisor();
  if (HypervisorState() == 1) return 1;
  const int32_t support = GetCpuVtSupport();
  return VtEnabledFor(
      HypervisorState(), support,
      support == 1 && platform::IsProcessorFeaturePresent(platform::PF_VIRT_FIRMWARE_ENABLED));
}

void DetectHypervisor() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto present = platform::HypervisorPresent()) g_hypervisor_state = *present ? 1 : 0;
  });
}

int32_t HypervisorState() { return g_hypervisor_state.load(); }

std::string GetOsVersion() {
  const platform::OsVersion v = platform::GetOsVersion();
  return std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.build & 0xFFFFu);
}

int32_t GetPhysicalMemoryGib() {
  uint64_t kib = 0;
  // 16777216 KiB gives 16; 1000000 KiB shifts to 0 and falls through to the managed memory.
  if (platform::GetPhysicallyInstalledSystemMemory(&kib) && (kib >> 20) != 0) {
    return static_cast<int32_t>(kib >> 20);
  }
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(&status)) return 0;
  constexpr uint64_t kGiB = 1ULL << 30;
  return static_cast<int32_t>((status.total_phys + kGiB - 1) / kGiB);
}

std::string GetBaseBoardVendor() {
  std::string text = platform::BaseBoardManufacturer();
  // The blanks and line ends go first, so a "Manufacturer" they had split is whole when its turn
  // comes; "Manufacturer  \r\nTwo Words" becomes "TwoWords". The match is case-sensitive.
  for (const char* word : {"\r", "\n", " ", "Manufacturer"}) RemoveAll(text, word);
  return text;
}

}  // namespace report
