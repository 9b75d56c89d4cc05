/*
 * Both calls start from one processor count, taken from the machine file or else the kernel, and
 * split it into groups by arithmetic alone.
 */
#include "platform/system_info.h"

#include <unistd.h>

#include <algorithm>

#include "platform/machine_fact.h"
#include "platform/processor.h"

namespace platform {

namespace {

// Windows puts at most 64 logical processors into one group.
constexpr uint32_t kProcessorsPerGroup = 64;

uint32_t OnlineProcessors() {
  if (auto given = FindMachineFact({"processor", "active_count"}).As<uint32_t>()) return *given;
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint32_t>(online) : 0;
}

}  // namespace

uint32_t GetActiveProcessorCount(uint16_t group) {
  const uint32_t all = OnlineProcessors();
  if (group == ALL_PROCESSOR_GROUPS) return all;
  // With 100 processors, group 0 yields 64, group 1 starts at 64 and yields 36, and group 2 starts
  // at 128 and yields 0. The comparison keeps the unsigned subtraction from wrapping.
  const uint32_t first = static_cast<uint32_t>(group) * kProcessorsPerGroup;
  return all > first ? std::min(all - first, kProcessorsPerGroup) : 0;
}

void GetSystemInfo(SystemInfo* info) {
  *info = SystemInfo{};
  info->processor_architecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->number_of_processors = std::min(OnlineProcessors(), kProcessorsPerGroup);
}

}  // namespace platform
