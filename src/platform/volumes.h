// The volume and storage-device queries behind the drive probes: which letters exist
// (GetLogicalDrives), their drive type (GetDriveTypeW), the physical disk a volume lies on
// (IOCTL_STORAGE_GET_DEVICE_NUMBER), its bus (IOCTL_STORAGE_QUERY_PROPERTY), whether a disk has
// trim enabled and incurs a seek penalty (the solid-state tests), and the read-only attribute of
// a drive root.
// Answers come from the drive table of machine.json; a fact it leaves out is read from the file
// system that holds the drive's folder.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/machine.h"

namespace platform {

// Bit i is set for each drive letter 'A' + i of the machine.
uint32_t GetLogicalDrives();

// The drive type of a letter; kUnknown for a letter the machine lacks.
DriveType GetDriveTypeOf(wchar_t letter);

// The physical disk number of the volume; empty when the volume cannot be opened.
std::optional<uint32_t> GetVolumeDeviceNumber(wchar_t letter);

// The bus the volume's device hangs on ("sata", "nvme", "usb", ...); empty when the volume
// cannot be opened.
std::optional<std::string> GetVolumeBusType(wchar_t letter);

// Whether \\.\PhysicalDrive<disk> opens: some drive of the machine lies on that disk.
bool PhysicalDiskExists(uint32_t disk);

// Whether the disk incurs a seek penalty (a rotating disk); empty when the disk cannot tell
// (machine.json gives no "ssd" for its drives and the block device reports nothing).
std::optional<bool> DiskIncursSeekPenalty(uint32_t disk);

// The TrimEnabled answer of StorageDeviceTrimProperty: machine.json "trim" of the disk's drives;
// empty when they give "ssd" without "trim" (so that "ssd" alone decides), else whether the
// block device holding a drive of the disk accepts discards. Empty when the disk cannot tell.
std::optional<bool> DiskTrimEnabled(uint32_t disk);

// Whether the drive's root carries the read-only attribute.
bool IsDriveRootReadOnly(wchar_t letter);

}  // namespace platform
