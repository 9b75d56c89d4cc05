/*
 * Lists display adapters, writes their hardware ids and looks up their names. DisplayAdapters uses
 * one source and does not merge: once the machine fact is found, sysfs is not read, even if the
 * fact yields no adapter. Both sources fill the same struct, with zero or empty text for what is
 * missing, and HardwareId needs nothing beyond it. LookUp reads the database from the start on
 * each call and caches nothing.
 */
#include "platform/pci_devices.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/machine_fact.h"

namespace platform {
namespace {

constexpr const char* kPciDevices = "/sys/bus/pci/devices";
constexpr uint32_t kDisplayClass = 0x03;

std::optional<uint32_t> HexAttribute(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  try {
    // Base 16 accepts the "0x" prefix that sysfs writes. stoul throws when there are no digits or
    // the number is too large, and the catch turns both into an empty result.
    return static_cast<uint32_t>(std::stoul(text, nullptr, 16));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<PciDevice> AdaptersFromFacts(const nlohmann::json& list) {
  std::vector<PciDevice> out;
  if (!list.is_array()) return out;
  for (const auto& a : list) {
    if (!a.is_object()) continue;
    auto number = [&a](const char* key) -> uint32_t {
      auto it = a.find(key);
      // Negative numbers, fractions and ids written as text fail this test and read as 0.
      return it != a.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
    };
    auto text = [&a](const char* key) -> std::string {
      auto it = a.find(key);
      return it != a.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    PciDevice d;
    d.slot = text("slot");
    d.vendor_id = static_cast<uint16_t>(number("vendor_id"));
    d.device_id = static_cast<uint16_t>(number("device_id"));
    d.subsystem_vendor_id = static_cast<uint16_t>(number("subsystem_vendor_id"));
    d.subsystem_device_id = static_cast<uint16_t>(number("subsystem_device_id"));
    d.revision = static_cast<uint8_t>(number("revision"));
    d.driver = text("driver");
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<PciDevice> AdaptersFromSys() {
  std::vector<PciDevice> out;
  std::error_code ec;
  // If the folder cannot be opened, the error-code form gives an end iterator, so a machine
  // without PCI gets an empty list instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(kPciDevices, ec)) {
    const auto dir = entry.path();
    const auto class_code = HexAttribute(dir / "class");
    // The class code has 24 bits with the base class on top: 0x030000 and 0x030200 both shift to
    // 0x03 and are kept, while 0x020000 shifts to 0x02 and is skipped.
    if (!class_code || (*class_code >> 16) != kDisplayClass) continue;
    PciDevice d;
    d.slot = dir.filename().string();
    d.vendor_id = static_cast<uint16_t>(HexAttribute(dir / "vendor").value_or(0));
    d.device_id = static_cast<uint16_t>(HexAttribute(dir / "device").value_or(0));
    d.subsystem_vendor_id =
        static_cast<uint16_t>(HexAttribute(dir / "subsystem_vendor").value_or(0));
    d.subsystem_device_id =
        static_cast<uint16_t>(HexAttribute(dir / "subsystem_device").value_or(0));
    d.revision = static_cast<uint8_t>(HexAttribute(dir / "revision").value_or(0));
    std::error_code link_ec;
    const auto driver = std::filesystem::read_symlink(dir / "driver", link_ec);
    // The link leads to the driver's folder, whose last component is the driver's name. An unbound
    // device has no such link and keeps the empty text.
    if (!link_ec) d.driver = driver.filename().string();
    out.push_back(std::move(d));
  }
  // Directory iteration has no defined order.
  std::sort(out.begin(), out.end(),
            [](const PciDevice& a, const PciDevice& b) { return a.slot < b.slot; });
  return out;
}

bool IsHex4(const std::string& s, size_t at) {
  if (s.size() < at + 4) return false;
  // The cast is needed because isxdigit is undefined for negative char values, which non-ASCII
  // bytes can be.
  return std::all_of(s.begin() + static_cast<long>(at), s.begin() + static_cast<long>(at) + 4,
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Looks a vendor up, or a device of it when `device_id` is given, in the PCI ID database:
// vendor lines start with four hex digits, device lines with a tab and four hex digits.
std::string LookUp(uint16_t vendor_id, std::optional<uint16_t> device_id) {
  for (const char* path : {"/usr/share/misc/pci.ids", "/usr/share/hwdata/pci.ids"}) {
    std::ifstream in(path);
    if (!in) continue;
    char vendor[5], device[5];
    // Lower case and zero-padded like the database, so 0x8A becomes "008a"; five bytes hold the
    // four digits and the terminator.
    std::snprintf(vendor, sizeof vendor, "%04x", vendor_id);
    std::snprintf(device, sizeof device, "%04x", device_id.value_or(0));
    bool in_vendor = false;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      if (line[0] != '\t') {
        // The next unindented line ends the vendor's block; reading on would match a device of
        // another vendor.
        if (in_vendor) return {};
        if (IsHex4(line, 0) && line.compare(0, 4, vendor) == 0) {
          // The name follows four digits and two spaces, hence index 6; device lines have a
          // leading tab, which makes it 7.
          if (!device_id) return line.size() > 6 ? line.substr(6) : std::string();
          in_vendor = true;
        }
        continue;
      }
      // A second tab marks a subsystem line, which must not be taken for a device.
      if (in_vendor && line.size() > 1 && line[1] != '\t' && IsHex4(line, 1) &&
          line.compare(1, 4, device) == 0) {
        return line.size() > 7 ? line.substr(7) : std::string();
      }
    }
    // The first database that opens settles the answer; the second path is tried only when the
    // first cannot be opened.
    return {};
  }
  return {};
}

}  // namespace

std::vector<PciDevice> DisplayAdapters() {
  if (const MachineFact given = FindMachineFact({"display_adapters"})) {
    return AdaptersFromFacts(*given);
  }
  return AdaptersFromSys();
}

std::string HardwareId(const PciDevice& d) {
  // Each field has a fixed width, so the text is 44 characters long and fits the buffer.
  char id[64];
  std::snprintf(id, sizeof id, "PCI\\VEN_%04X&DEV_%04X&SUBSYS_%04X%04X&REV_%02X", d.vendor_id,
                d.device_id, d.subsystem_device_id, d.subsystem_vendor_id, d.revision);
  return id;
}

std::string PciVendorName(uint16_t vendor_id) { return LookUp(vendor_id, std::nullopt); }

std::string PciDeviceName(uint16_t vendor_id, uint16_t device_id) {
  return LookUp(vendor_id, device_id);
}

}  // namespace platform
