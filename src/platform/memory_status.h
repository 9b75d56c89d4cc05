// GlobalMemoryStatusEx: the machine's memory as Windows reports it.
//
// Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// Total physical memory in bytes; 0 when it cannot be read.
uint64_t TotalPhysicalMemory();

}  // namespace platform
