/*
 * Answers a disk number with four descriptor texts, taken from the configured list when there is
 * one and from sysfs otherwise. On the sysfs path the block devices are filtered and sorted, the
 * number picks one by position, and its attribute files are read with fallbacks for fields left
 * empty.
 */
#include "platform/storage_devices.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/machine_fact.h"

namespace platform {
namespace {

constexpr size_t kMaxAttributeBytes = 4096;

// A file that can't be opened or read yields an empty text, which DescriptorFromSys takes as the
// signal to try the next source. Trailing spaces stay.
std::string ReadAttribute(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(kMaxAttributeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.pop_back();
  return text;
}

// The unit serial number page (0x80) of a SCSI or SATA device: a four-byte header, then the
// serial's bytes.
std::string SerialFromVpdPage(const std::filesystem::path& file) {
  // ReadAttribute's trimming applies to this binary page too: 00 80 00 00 shrinks to two bytes, so
  // a zero-length serial ends at the size check.
  const std::string page = ReadAttribute(file);
  if (page.size() < 4 || static_cast<uint8_t>(page[1]) != 0x80) return {};
  // The length is big-endian: header bytes 00 14 give 20 characters. substr stops at the page's
  // end when the length claims more.
  const size_t length =
      (static_cast<size_t>(static_cast<uint8_t>(page[2])) << 8) | static_cast<uint8_t>(page[3]);
  return page.substr(4, length);
}

bool IsHardwareDisk(const std::filesystem::path& block) {
  const std::string name = block.filename().string();
  for (const char* prefix : {"loop", "ram", "zram", "dm-", "md", "sr", "nbd"}) {
    if (name.rfind(prefix, 0) == 0) return false;
  }
  std::error_code ec;
  return std::filesystem::exists(block / "device", ec);
}

std::vector<std::filesystem::path> HardwareDisks() {
  std::vector<std::filesystem::path> disks;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
    if (IsHardwareDisk(entry.path())) disks.push_back(entry.path());
  }
  // Directory order is unspecified, so sorting is what fixes a disk's number; compared as text,
  // sdaa comes before sdb.
  std::sort(disks.begin(), disks.end());
  return disks;
}

StorageDeviceDescriptor DescriptorFromSys(const std::filesystem::path& block) {
  const auto device = block / "device";
  StorageDeviceDescriptor d;
  d.vendor_id = ReadAttribute(device / "vendor");
  d.product_id = ReadAttribute(device / "model");
  d.product_revision = ReadAttribute(device / "firmware_rev");
  if (d.product_revision.empty()) d.product_revision = ReadAttribute(device / "rev");
  d.serial_number = ReadAttribute(device / "serial");
  if (d.serial_number.empty()) d.serial_number = ReadAttribute(block / "serial");
  if (d.serial_number.empty()) d.serial_number = SerialFromVpdPage(device / "vpd_pg80");
  return d;
}

std::string Text(const nlohmann::json& disk, const char* key) {
  auto it = disk.find(key);
  return it != disk.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<StorageDeviceDescriptor> QueryStorageDeviceDescriptor(uint32_t number) {
  // A configured list replaces sysfs entirely: with one entry, disk 1 is absent whatever hardware
  // is present.
  if (const MachineFact given = FindMachineFact({"disks"})) {
    if (!given->is_array() || number >= given->size() || !(*given)[number].is_object()) {
      return std::nullopt;
    }
    const auto& disk = (*given)[number];
    return StorageDeviceDescriptor{Text(disk, "vendor"), Text(disk, "model"),
                                   Text(disk, "firmware"), Text(disk, "serial")};
  }
  const auto disks = HardwareDisks();
  if (number >= disks.size()) return std::nullopt;
  return DescriptorFromSys(disks[number]);
}

}  // namespace platform
