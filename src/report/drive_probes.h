// Probes of single drives and the choice of the best drive for the product: USB bus, file
// system, writability, solid-state disks and free space. The install engine chooses its drive
// with them at start-up; the windows check a drive the user picks with them.
//
// Thread-safe. Stateless apart from the probe file they write and delete and the stored
// solid-state flag of the Android image's drive. Nothing is logged: every probe falls back to
// false, 0 or an empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "report/drive_map.h"

namespace report {

// The best drive for the installation: the most bytes free to the caller, and its letter.
struct BestInstallDrive {
  uint64_t free_bytes = 0;
  wchar_t letter = L'C';
};

// The solid-state drive with the most free space, in whole GiB.
struct LargestSsdDrive {
  wchar_t letter = 0;
  uint64_t free_gib = 0;
};

// True when the storage device of the volume is on the USB bus; false when the volume cannot be
// opened.
bool IsUsbDrive(wchar_t letter);

// The volume's file-system name; empty when the drive does not answer.
std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter);

// True when the letter is 'A' to 'Z' (upper case) and the file system is NTFS or ReFS, compared
// without regard to case.
bool IsNtfsOrRefsDrive(wchar_t letter);

// True when the drive's root exists, is not read-only, and a probe file can be created and
// written in it. The probe file gets a name of its own ("tolvane_temp.<random>.txt") and is
// created only when no file of that name exists, so a file of the user's is never touched; it is
// deleted at once.
bool IsDriveWritable(wchar_t letter);

// Among C to Z: fixed, NTFS or ReFS, not on USB, writable drives, the one with the most bytes free
// to the caller; the later letter wins ties. {0, 'C'} when none qualifies.
BestInstallDrive FindBestInstallDrive();

// Classes each disk of the map as solid-state or not (a disk that cannot tell counts as
// solid-state), appends the letters of every solid-state disk to map.ssd_letters, and returns,
// among those letters, the one with the most free GiB (strictly more wins, so the disk met first
// wins ties). With `strict`, only NTFS or ReFS drives off the USB bus count. Empty when none does.
std::optional<LargestSsdDrive> FindLargestSsdDrive(DriveMap& map, bool strict);

// Writes HKLM VDIImageDiscType: 1 when the Android image's folder lies on a solid-state drive,
// else 0.
void DetectVdiDiscType();

// The stored VDIImageDiscType, kept for the rest of the process once read; 0 while none is stored
// (read again at the next call). The first call of the process starts DetectVdiDiscType on a
// detached thread.
int32_t GetVdiDiscType();

}  // namespace report
