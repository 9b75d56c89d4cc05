/*
 * Walks the drive-letter mask, where bit 0 stands for A, and files each fixed letter under its
 * disk number; the ascending walk keeps each disk's letters sorted.
 */
#include "report/drive_map.h"

#include "platform/volumes.h"

namespace report {

DriveMap EnumerateDrives() {
  DriveMap map;
  const uint32_t mask = platform::GetLogicalDrives();
  for (int i = 0; i < 26; ++i) {
    if (!(mask & (1u << i))) continue;
    const wchar_t letter = static_cast<wchar_t>(L'A' + i);
    if (platform::GetDriveTypeOf(letter) != platform::DriveType::kFixed) continue;
    if (auto disk = platform::GetVolumeDeviceNumber(letter)) map.disks[*disk].push_back(letter);
  }
  return map;
}

}  // namespace report
