#include "report/system_probes.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/processor.h"

namespace report {

namespace {

std::atomic<int32_t> g_hypervisor_state{-1};

void RemoveAll(std::string& text, const std::string& word) {
  for (size_t at; (at = text.find(word)) != std::string::npos;) text.erase(at, word.size());
}

std::string CpuVendorId() {
  const auto r = platform::Cpuid(0);
  char vendor[13] = {};
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  return vendor;
}

}  // namespace

void DetectHypervisor() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (auto present = platform::HypervisorPresent()) g_hypervisor_state = *present ? 1 : 0;
  });
}

int32_t HypervisorState() { return g_hypervisor_state.load(); }

int32_t GetCpuVtSupport() {
  static const int32_t support = [] {
    const std::string vendor = CpuVendorId();
    if (vendor == "GenuineIntel") return static_cast<int32_t>((platform::Cpuid(1)[2] >> 5) & 1);
    if (vendor == "AuthenticAMD") {
      return static_cast<int32_t>((platform::Cpuid(0x80000001)[2] >> 2) & 1);
    }
    return -1;
  }();
  return support;
}

std::string GetBaseBoardVendor() {
  std::string text = platform::BaseBoardManufacturer();
  for (const char* word : {"\r", "\n", " ", "Manufacturer"}) RemoveAll(text, word);
  return text;
}

}  // namespace report
