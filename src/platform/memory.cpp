/*
 * Answers two memory queries, each from machine.json first and from the kernel's text files
 * otherwise. The kernel readers return bytes, or an empty optional when a figure cannot be read,
 * which the public functions turn into false before they touch the output. The installed figure is
 * then divided down to KiB, while the other two stay in bytes.
 */
#include "platform/memory.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine_fact.h"

namespace platform {
namespace {

constexpr const char* kMemoryBlocks = "/sys/devices/system/memory";

std::optional<uint64_t> MemoryFact(const char* key) {
  return FindMachineFact({"memory", key}).As<uint64_t>();
}

// Sums the memory blocks the kernel knows, offline ones included: they are installed memory
// that the system does not use at the moment.
std::optional<uint64_t> InstalledFromMemoryBlocks() {
  std::ifstream size_file(std::string(kMemoryBlocks) + "/block_size_bytes");
  std::string hex;
  if (!(size_file >> hex)) return std::nullopt;
  uint64_t block_size = 0;
  try {
    // The file holds bare hexadecimal: "8000000" is 134217728 bytes (128 MiB), so 64 such blocks
    // make 8 GiB.
    block_size = std::stoull(hex, nullptr, 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code ec;
  uint64_t blocks = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kMemoryBlocks, ec)) {
    const std::string name = entry.path().filename().string();
    // Counts memory0 or memory12, but not block_size_bytes or other entries of the folder.
    if (name.rfind("memory", 0) == 0 && name.size() > 6 &&
        name.find_first_not_of("0123456789", 6) == std::string::npos) {
      ++blocks;
    }
  }
  if (ec || blocks == 0 || block_size == 0) return std::nullopt;
  return blocks * block_size;
}

// A "Name:   value kB" line of /proc/meminfo, in bytes.
std::optional<uint64_t> MeminfoBytes(const std::string& name) {
  std::ifstream in("/proc/meminfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + ":", 0) != 0) continue;
    try {
      // stoull skips the padding and stops before " kB": "MemTotal:   16384 kB" gives 16384 * 1024
      // = 16777216.
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

bool GetPhysicallyInstalledSystemMemory(uint64_t* kib) {
  if (const MachineFact given = FindMachineFact({"memory", "installed_kib"})) {
    auto value = given.As<uint64_t>();
    // A fact that is given but null or not a valid whole number fails the call; the host's figure
    // is not used in its place.
    if (!value) return false;
    *kib = *value;
    return true;
  }
  const auto bytes = InstalledFromMemoryBlocks();
  if (!bytes) return false;
  *kib = *bytes / 1024;
  return true;
}

bool GlobalMemoryStatusEx(MemoryStatus* status) {
  // Figures of machine.json describe another machine: never mix them with this one's.
  if (const auto total = MemoryFact("total_bytes")) {
    status->total_phys = *total;
    status->avail_phys = MemoryFact("available_bytes").value_or(0);
    return true;
  }
  const auto total = MeminfoBytes("MemTotal");
  if (!total) return false;
  auto available = MeminfoBytes("MemAvailable");
  if (!available) available = MeminfoBytes("MemFree");
  status->total_phys = *total;
  status->avail_phys = available.value_or(0);
  return true;
}

}  // namespace platform
