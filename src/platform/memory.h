// The memory figures Windows reports: the installed memory (GetPhysicallyInstalledSystemMemory)
// and the physical memory the system manages (GlobalMemoryStatusEx). machine.json "memory" may
// give each figure; otherwise they come from the kernel: the memory blocks of
// /sys/devices/system/memory for the installed memory, /proc/meminfo for the rest.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// The installed memory in KiB: machine.json "memory"."installed_kib", else the number of memory
// blocks times their size. False (*kib untouched) when neither answers.
bool GetPhysicallyInstalledSystemMemory(uint64_t* kib);

struct MemoryStatus {
  uint64_t total_phys = 0;  // bytes
  uint64_t avail_phys = 0;  // bytes
};

// machine.json "memory"."total_bytes" (with "available_bytes", 0 when absent), else MemTotal and
// MemAvailable of /proc/meminfo. False (*status untouched) when the total cannot be read.
bool GlobalMemoryStatusEx(MemoryStatus* status);

}  // namespace platform
