#include "platform/processor.h"

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string_view>

#include "platform/machine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

// Whether the kernel lists any of `flags` among the processor's flags; the file is read once.
bool AnyCpuFlag(std::initializer_list<std::string_view> flags) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      for (std::string_view flag : flags) {
        if (word == flag) return true;
      }
    }
    return false;
  }
  return false;
}

}  // namespace

std::array<uint32_t, 4> Cpuid(uint32_t leaf, uint32_t subleaf) {
  std::array<uint32_t, 4> r{};
#if defined(__x86_64__) || defined(__i386__)
  if (__get_cpuid_max(leaf & 0x80000000u, nullptr) >= leaf) {
    __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
  }
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  const auto facts = Machine();
  const auto& raw = facts->raw;
  if (auto it = raw.find("processor_features"); it != raw.end() && it->is_array()) {
    for (const auto& f : *it) {
      if (f.is_number_unsigned() && f.get<uint64_t>() == feature) return true;
    }
    return false;
  }
  switch (feature) {
    case PF_VIRT_FIRMWARE_ENABLED:
      return AnyCpuFlag({"vmx", "svm"});
    case PF_SECOND_LEVEL_ADDRESS_TRANSLATION:
      return AnyCpuFlag({"ept", "npt"});
    default:
      return false;
  }
}

std::optional<bool> HypervisorPresent() {
  const auto facts = Machine();
  const auto& raw = facts->raw;
  if (auto it = raw.find("hypervisor_present"); it != raw.end() && it->is_boolean()) {
    return it->get<bool>();
  }
#if defined(__x86_64__) || defined(__i386__)
  return ((Cpuid(1)[2] >> 31) & 1) != 0;
#else
  return std::nullopt;
#endif
}

std::string BaseBoardManufacturer() {
  const auto facts = Machine();
  const auto& raw = facts->raw;
  if (auto it = raw.find("baseboard_vendor"); it != raw.end() && it->is_string()) {
    return it->get<std::string>();
  }
  std::ifstream in("/sys/class/dmi/id/board_vendor");
  std::string vendor;
  std::getline(in, vendor);
  return vendor;
}

}  // namespace platform
