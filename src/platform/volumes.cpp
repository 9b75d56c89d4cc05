/*
 * Answers drive and disk questions from the machine's drive table and, for rotation and discard
 * support, falls back to the queue attributes that sysfs gives for the block device. Letter
 * queries go through FindDrive, while disk queries walk Drives() and match the disk number,
 * because several drives can share a disk. A fact stated in the table wins over one read from the
 * running system. An empty optional means that there is no answer, which is not the same as false.
 */
#include "platform/volumes.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/paths.h"

namespace platform {
namespace {

// Reads a number from the queue attribute `name` of the block device that holds `folder` (the
// partition's parent device when the folder lies on a partition).
std::optional<uint64_t> QueueAttributeOf(const std::filesystem::path& folder, const char* name) {
  struct stat st {};
  // Major number 0 marks a file system with no block device of its own, such as tmpfs, so sysfs
  // has no queue to read.
  if (::stat(folder.c_str(), &st) != 0 || major(st.st_dev) == 0) return std::nullopt;
  const std::string dev =
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // A whole disk has its own queue folder; a partition such as 8:1 has none, but its sysfs folder
  // lies inside its disk's.
  for (const char* queue : {"/queue/", "/../queue/"}) {
    std::ifstream in(dev + queue + name);
    uint64_t value = 0;
    if (in >> value) return value;
  }
  return std::nullopt;
}

std::optional<bool> RotationalFromSys(const std::filesystem::path& folder) {
  const auto value = QueueAttributeOf(folder, "rotational");
  if (!value || *value > 1) return std::nullopt;
  return *value == 1;
}

// The "trim" of the machine.json drive entry of `letter`.
std::optional<bool> TrimFact(wchar_t letter) {
  const auto facts = Machine();
  const auto drives = facts->raw().find("drives");
  if (drives == facts->raw().end() || !drives->is_array()) return std::nullopt;
  for (const auto& d : *drives) {
    if (!d.is_object()) continue;
    const auto l = d.find("letter");
    const auto trim = d.find("trim");
    if (l == d.end() || !l->is_string() || l->get<std::string>().empty()) continue;
    // The entry's letter is raised to upper case, so "d" in the table matches L'D'; the argument
    // itself must already be upper case.
    if (std::toupper(static_cast<unsigned char>(l->get<std::string>()[0])) != letter) continue;
    if (trim != d.end() && trim->is_boolean()) return trim->get<bool>();
  }
  return std::nullopt;
}

}  // namespace

uint32_t GetLogicalDrives() {
  uint32_t mask = 0;
  // L'A' gives bit 0, so drives C and D together give 0b1100.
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
    // The first drive of the disk that states "ssd" decides.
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

std::optional<bool> DiskTrimEnabled(uint32_t disk) {
  bool ssd_given = false;
  for (const auto& d : Drives()) {
    if (static_cast<uint32_t>(d.disk) != disk) continue;
    if (auto trim = TrimFact(d.letter)) return trim;
    if (d.ssd) ssd_given = true;
  }
  // "ssd" without "trim" leaves the answer open here, so the block device is not asked.
  if (ssd_given) return std::nullopt;
  for (const auto& d : Drives()) {
    if (static_cast<uint32_t>(d.disk) != disk) continue;
    if (auto root = DriveRoot(d.letter)) {
      if (auto discard = QueueAttributeOf(*root, "discard_max_bytes")) return *discard > 0;
    }
  }
  return std::nullopt;
}

bool IsDriveRootReadOnly(wchar_t letter) {
  auto d = FindDrive(letter);
  return d && d->readonly;
}

}  // namespace platform
