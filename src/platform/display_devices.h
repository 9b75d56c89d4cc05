// The display adapters as Windows lists them for people: the present devices of the display
// class with their description, hardware id and the DriverDate and DriverVersion values of
// their driver key (SetupAPI and the class key in the registry), and the display devices'
// names (EnumDisplayDevices). They are the PCI display devices of pci_devices.h. Each entry of
// machine.json "display_adapters" may add "description", "driver_date" and "driver_version";
// otherwise the description comes from the PCI ID database, and the driver's version and date
// from its kernel module (its version, else the kernel's release; its file's date).
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct DisplayClassDevice {
  std::wstring description;     // SPDRP_DEVICEDESC
  std::wstring hardware_id;     // the first string of SPDRP_HARDWAREID
  std::wstring driver_date;     // "M-D-YYYY", as the driver key stores it; empty when unknown
  std::wstring driver_version;  // empty when no driver is bound
};

// In enumeration (slot) order; empty when the machine has no display adapter.
std::vector<DisplayClassDevice> PresentDisplayClassDevices();

// The DeviceString of each display device, in index order: one per adapter.
std::vector<std::wstring> DisplayDeviceStrings();

}  // namespace platform
