// Facts of the processor and the board that the probes ask for: CPUID (vendor, brand text and
// the hardware-virtualisation bits), the native processor architecture, the processor features
// Windows reports (IsProcessorFeaturePresent), whether a hypervisor runs (the WMI answer), and
// the baseboard's maker. machine.json may give each fact; otherwise it is read from the real
// machine: CPUID, uname, the kernel's processor flags in /proc/cpuinfo, /dev/kvm and the DMI
// tables in /sys/class/dmi.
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

// GetNativeSystemInfo's processor architectures.
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr uint16_t PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

// EAX, EBX, ECX, EDX of a CPUID leaf; zeros on processors without CPUID or beyond the highest
// leaf.
std::array<uint32_t, 4> Cpuid(uint32_t leaf, uint32_t subleaf = 0);

// The vendor identification of CPUID leaf 0 (EBX, EDX, ECX: "GenuineIntel", "AuthenticAMD");
// empty when the processor reports no leaf above 0. machine.json "processor"."vendor_id".
std::string ProcessorVendorId();

// The brand text of CPUID leaves 0x80000002 to 0x80000004, up to its first NUL (at most 48
// bytes, leading blanks kept); empty when the processor has none. machine.json
// "processor"."brand".
std::string ProcessorBrand();

// The hardware-virtualisation bits CPUID reports: VMX (leaf 1, ECX bit 5) and SVM (leaf
// 0x80000001, ECX bit 2). machine.json "processor"."vmx" and "processor"."svm".
bool ProcessorHasVmx();
bool ProcessorHasSvm();

// GetNativeSystemInfo's wProcessorArchitecture, from the kernel's machine name (x86_64 is
// AMD64); machine.json "processor"."architecture" (the number).
uint16_t NativeProcessorArchitecture();

// The two virtualisation features above: machine.json "processor_features" (a list of numbers)
// when given, else the kernel's processor flags (vmx/svm or a usable /dev/kvm for 21, ept/npt
// for 20). False for others.
bool IsProcessorFeaturePresent(uint32_t feature);

// Win32_ComputerSystem.HypervisorPresent: machine.json "hypervisor_present" when given, else the
// hypervisor bit of CPUID. Empty when neither answers.
std::optional<bool> HypervisorPresent();

// The baseboard's manufacturer as the system reports it: machine.json "baseboard_vendor", else
// /sys/class/dmi/id/board_vendor; empty when unknown.
std::string BaseBoardManufacturer();

}  // namespace platform
