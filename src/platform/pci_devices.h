// The display adapters of the machine: the PCI devices of class 0x03 (display controllers), as
// SetupAPI enumerates the display class, with their ids in the Windows hardware-id form and
// their names from the PCI ID database. machine.json "display_adapters" may give the list;
// otherwise it is read from /sys/bus/pci/devices.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct PciDevice {
  std::string slot;  // "0000:01:00.0"
  uint16_t vendor_id = 0;
  uint16_t device_id = 0;
  uint16_t subsystem_vendor_id = 0;
  uint16_t subsystem_device_id = 0;
  uint8_t revision = 0;
  std::string driver;  // the kernel driver bound to it ("i915", "amdgpu"); empty when none
};

// In slot order. machine.json "display_adapters": [{"slot", "vendor_id", "device_id",
// "subsystem_vendor_id", "subsystem_device_id", "revision", "driver"}] (ids as numbers).
std::vector<PciDevice> DisplayAdapters();

// "PCI\VEN_10DE&DEV_2504&SUBSYS_00000000&REV_A1": SUBSYS is the subsystem device id followed by
// the subsystem vendor id, as Windows writes it.
std::string HardwareId(const PciDevice& device);

// Names from /usr/share/misc/pci.ids (pci.ids package); empty when the database or the entry is
// missing.
std::string PciVendorName(uint16_t vendor_id);
std::string PciDeviceName(uint16_t vendor_id, uint16_t device_id);

}  // namespace platform
