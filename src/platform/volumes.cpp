#include "platform/volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>

#include "platform/paths.h"

namespace platform {
namespace {

// Reads "0" or "1" from the rotational flag of the block device that holds `folder` (the
// partition's parent device when the folder lies on a partition).
std::optional<bool> RotationalFromSys(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || major(st.st_dev) == 0) return std::nullopt;
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  for (const char* flag : {"/queue/rotational", "/../queue/rotational"}) {
    std::ifstream in(dev + flag);
    int value = -1;
    if (in >> value && (value == 0 || value == 1)) return value == 1;
  }
  return std::nullopt;
}

}  // namespace

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  for (const auto& d : Drives()) mask |= 1u << (d.letter - L'A');
  return mask;
}

DriveType GetDriveTypeOf(wchar_t letter) {
  auto d = FindDrive(letter);
  return d ? d->type : DriveType::kUnknown;
}

std::optional<uint32_t> GetVolumeDeviceNumber(wchar_t letter) {
  auto d = FindDrive(letter);
  if (!d || !DriveRoot(letter)) return std::nullopt;
  return static_cast<uint32_t>(d->disk);
}

std::optional<std::string> GetVolumeBusType(wchar_t letter) {
  auto d = FindDrive(letter);
  if (!d || !DriveRoot(letter)) return std::nullopt;
  return d->bus;
}

bool PhysicalDiskExists(uint32_t disk) {
  for (const auto& d : Drives()) {
    if (static_cast<uint32_t>(d.disk) == disk) return true;
  }
  return false;
}

std::optional<bool> DiskIncursSeekPenalty(uint32_t disk) {
  for (const auto& d : Drives()) {
    if (static_cast<uint32_t>(d.disk) == disk && d.ssd) return !*d.ssd;
  }
  for (const auto& d : Drives()) {
    if (static_cast<uint32_t>(d.disk) != disk) continue;
    if (auto root = DriveRoot(d.letter)) {
      if (auto rotational = RotationalFromSys(*root)) return rotational;
    }
  }
  return std::nullopt;
}

bool IsDriveRootReadOnly(wchar_t letter) {
  auto d = FindDrive(letter);
  return d && d->readonly;
}

}  // namespace platform
