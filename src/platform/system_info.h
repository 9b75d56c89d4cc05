// The processor counts Windows reports: GetActiveProcessorCount over all processor groups and
// GetSystemInfo's processor count (the processors of the caller's group, at most 64).
// machine.json "processor"."active_count" may give the count; otherwise it is the number of
// processors the kernel has on line.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint16_t ALL_PROCESSOR_GROUPS = 0xFFFF;

// The active processors of `group` (ALL_PROCESSOR_GROUPS: of every group); 0 when unknown.
uint32_t GetActiveProcessorCount(uint16_t group);

struct SystemInfo {
  uint16_t processor_architecture = 0;
  uint32_t number_of_processors = 0;
};

// GetSystemInfo: the architecture of this program (x64) and the processor count of the caller's
// group.
void GetSystemInfo(SystemInfo* info);

}  // namespace platform
