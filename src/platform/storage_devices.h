// The physical disks as \\.\PhysicalDrive<n> answers IOCTL_STORAGE_QUERY_PROPERTY with the
// standard device-property query: the texts of the storage device descriptor. machine.json
// "disks" may give them; otherwise they are read from sysfs, read-only: no block device is ever
// opened, so the query needs no rights.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The descriptor's texts as the device reports them (the serial number unprocessed: some
// devices write it as hexadecimal pairs, some pairwise swapped). An empty text is a field the
// descriptor does not carry.
struct StorageDeviceDescriptor {
  std::string vendor_id;
  std::string product_id;
  std::string product_revision;
  std::string serial_number;
};

// Disk `number` (0 to 15): the n-th entry of machine.json "disks" ({"vendor", "model",
// "firmware", "serial"}), else the n-th disk of /sys/block in name order (devices backed by
// hardware only: no loop, RAM, compressed-RAM, device-mapper, software-RAID or optical devices).
// Empty when there is no such disk.
std::optional<StorageDeviceDescriptor> QueryStorageDeviceDescriptor(uint32_t number);

}  // namespace platform
