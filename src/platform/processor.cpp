/*
 * Answers processor and board queries, each from a configured fact when there is one and otherwise
 * from the machine. Vendor, brand, the virtualisation bits and the hypervisor bit all rest on
 * Cpuid, while the feature query reads the kernel's flags instead. The sources stay separate: a
 * configured "vmx" fact changes ProcessorHasVmx but not IsProcessorFeaturePresent.
 */
#include "platform/processor.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "platform/machine_fact.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

// Whether the kernel lists any of `flags` among the first processor's flags.
bool AnyCpuFlag(std::initializer_list<std::string_view> flags) {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') + 1));
    for (std::string word; words >> word;) {
      for (std::string_view flag : flags) {
        // Whole words are compared, so a longer flag that merely contains the name does not match.
        if (word == flag) return true;
      }
    }
    // The first "flags" line settles the answer; the other processors' lines are not read.
    return false;
  }
  return false;
}

// The kernel creates /dev/kvm only once a virtualisation module has switched the extensions on,
// which firmware that disabled them refuses.
bool KvmDeviceExists() {
  struct stat st {};
  return ::stat("/dev/kvm", &st) == 0 && S_ISCHR(st.st_mode);
}

std::optional<bool> ProcessorFlagFact(const char* key) {
  return FindMachineFact({"processor", key}).As<bool>();
}

}  // namespace

std::array<uint32_t, 4> Cpuid(uint32_t leaf, uint32_t subleaf) {
  std::array<uint32_t, 4> r{};
#if defined(__x86_64__) || defined(__i386__)
  // The top bit selects the basic or the extended range, each with its own highest leaf:
  // 0x80000002 is checked against the maximum reported for 0x80000000. Without this check, a
  // processor may answer an unsupported leaf with another leaf's data.
  if (__get_cpuid_max(leaf & 0x80000000u, nullptr) >= leaf) {
    __cpuid_count(leaf, subleaf, r[0], r[1], r[2], r[3]);
  }
#else
  (void)leaf;
  (void)subleaf;
#endif
  return r;
}

std::string ProcessorVendorId() {
  if (auto given = FindMachineFact({"processor", "vendor_id"}).As<std::string>()) return *given;
  const auto r = Cpuid(0);
  if (r[0] < 1) return {};
  char vendor[13] = {};
  // The text runs EBX, EDX, ECX, hence the indexes 1, 3, 2. The thirteenth byte stays zero and
  // ends the string.
  std::memcpy(vendor, &r[1], 4);
  std::memcpy(vendor + 4, &r[3], 4);
  std::memcpy(vendor + 8, &r[2], 4);
  return vendor;
}

std::string ProcessorBrand() {
  if (auto given = FindMachineFact({"processor", "brand"}).As<std::string>()) {
    return given->substr(0, std::min<size_t>(given->find('\0'), 48));
  }
  // Three leaves of 16 bytes fill 48; the last byte remains the terminator. Unsupported leaves
  // come back as zeros, which gives an empty string.
  char brand[49] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    const auto r = Cpuid(0x80000002u + i);
    std::memcpy(brand + 16 * i, r.data(), 16);
  }
  return brand;
}

bool ProcessorHasVmx() {
  // The test is whether a fact was given, not its value, so a configured false is returned as the
  // answer.
  if (auto given = ProcessorFlagFact("vmx")) return *given;
  return ((Cpuid(1)[2] >> 5) & 1) != 0;
}

bool ProcessorHasSvm() {
  if (auto given = ProcessorFlagFact("svm")) return *given;
  return ((Cpuid(0x80000001u)[2] >> 2) & 1) != 0;
}

uint16_t NativeProcessorArchitecture() {
  if (auto given = FindMachineFact({"processor", "architecture"}).As<uint16_t>()) return *given;
  struct utsname names {};
  if (::uname(&names) != 0) return PROCESSOR_ARCHITECTURE_UNKNOWN;
  const std::string_view machine = names.machine;
  if (machine == "x86_64") return PROCESSOR_ARCHITECTURE_AMD64;
  // "arm64" has to be matched before the "arm" prefix test below, which is meant for names such as
  // "armv7l".
  if (machine == "aarch64" || machine == "arm64") return PROCESSOR_ARCHITECTURE_ARM64;
  if (machine == "ia64") return PROCESSOR_ARCHITECTURE_IA64;
  if (machine.rfind("arm", 0) == 0) return PROCESSOR_ARCHITECTURE_ARM;
  if (machine.size() == 4 && machine[0] == 'i' && machine.substr(2) == "86") {
    return PROCESSOR_ARCHITECTURE_INTEL;
  }
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

bool IsProcessorFeaturePresent(uint32_t feature) {
  // A given list replaces detection entirely: an empty one reports every feature as absent. A
  // value that is not an array is ignored.
  if (const MachineFact given = FindMachineFact({"processor_features"});
      given && given->is_array()) {
    for (const auto& f : *given) {
      // Comparing in 64 bits keeps 4294967317 from being cut down to 21. Negative numbers,
      // fractions and strings never match.
      if (f.is_number_unsigned() && f.get<uint64_t>() == feature) return true;
    }
    return false;
  }
  switch (feature) {
    case PF_VIRT_FIRMWARE_ENABLED:
      return AnyCpuFlag({"vmx", "svm"}) || KvmDeviceExists();
    case PF_SECOND_LEVEL_ADDRESS_TRANSLATION:
      return AnyCpuFlag({"ept", "npt"});
    default:
      return false;
  }
}

std::optional<bool> HypervisorPresent() {
  if (auto given = FindMachineFact({"hypervisor_present"}).As<bool>()) return given;
#if defined(__x86_64__) || defined(__i386__)
  return ((Cpuid(1)[2] >> 31) & 1) != 0;
#else
  return std::nullopt;
#endif
}

std::string BaseBoardManufacturer() {
  if (auto given = FindMachineFact({"baseboard_vendor"}).As<std::string>()) return *given;
  std::ifstream in("/sys/class/dmi/id/board_vendor");
  std::string vendor;
  // A missing file leaves the string empty, which is the answer for an unknown maker.
  std::getline(in, vendor);
  return vendor;
}

}  // namespace platform
