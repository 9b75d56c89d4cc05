// Facts of the processor and the board that the probes ask for: CPUID, the processor features
// Windows reports (IsProcessorFeaturePresent), whether a hypervisor runs (the WMI answer), and
// the baseboard's maker. machine.json may give each fact; otherwise it is read from the real
// machine (CPUID, /proc/cpuinfo, /sys/class/dmi).
//
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

inline constexpr uint32_t PF_SECOND_LEVEL_ADDRESS_TRANSLATION = 20;
inline constexpr uint32_t PF_VIRT_FIRMWARE_ENABLED = 21;

// EAX, EBX, ECX, EDX of a CPUID leaf; zeros on processors without CPUID.
std::array<uint32_t, 4> Cpuid(uint32_t leaf, uint32_t subleaf = 0);

// The two virtualisation features above: machine.json "processor_features" (a list of numbers)
// when given, else the processor flags the kernel reports (vmx/svm, ept/npt). False for others.
bool IsProcessorFeaturePresent(uint32_t feature);

// Win32_ComputerSystem.HypervisorPresent: machine.json "hypervisor_present" when given, else the
// hypervisor bit of CPUID. Empty when neither answers.
std::optional<bool> HypervisorPresent();

// The baseboard's manufacturer as the system reports it: machine.json "baseboard_vendor", else
// /sys/class/dmi/id/board_vendor; empty when unknown.
std::string BaseBoardManufacturer();

}  // namespace platform
