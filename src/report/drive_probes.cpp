#include "report/drive_probes.h"

#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/volumes.h"

namespace report {

namespace {

constexpr const char* kProbeFileName = "tolvane_temp.txt";
// The probe file's content: 56 characters and the terminator, as UTF-16.
constexpr std::wstring_view kProbeText =
    L"Tolvane Android engine - drive write probe, removed now.";
static_assert(kProbeText.size() == 56);

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  return a.size() == std::wstring_view(b).size() && base::ContainsNoCase(a, b);
}

std::optional<uint64_t> FreeToCaller(wchar_t letter) {
  auto space = platform::GetDriveSpace(letter);
  if (!space) return std::nullopt;
  return space->free_to_caller;
}

}  // namespace

bool IsUsbDrive(wchar_t letter) {
  auto bus = platform::GetVolumeBusType(letter);
  return bus && *bus == "usb";
}

std::optional<std::wstring> GetVolumeFileSystem(wchar_t letter) {
  auto fs = platform::GetDriveFileSystem(letter);
  if (!fs) return std::nullopt;
  return platform::Utf8ToWideText(*fs);
}

bool IsNtfsOrRefsDrive(wchar_t letter) {
  if (letter < L'A' || letter > L'Z') return false;
  auto fs = GetVolumeFileSystem(letter);
  return fs && (EqualsNoCase(*fs, L"NTFS") || EqualsNoCase(*fs, L"ReFS"));
}

bool IsDriveWritable(wchar_t letter) {
  const auto root = platform::DriveRoot(letter);
  std::error_code ec;
  if (!root || !std::filesystem::is_directory(*root, ec) || platform::IsDriveRootReadOnly(letter)) {
    return false;
  }
  const auto probe = *root / kProbeFileName;
  bool written = false;
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    std::vector<uint8_t> bytes = platform::WideToUtf16Le(kProbeText);
    bytes.push_back(0);
    bytes.push_back(0);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.flush();
    written = static_cast<bool>(out);
  }
  std::filesystem::remove(probe, ec);
  return written;
}

BestInstallDrive FindBestInstallDrive() {
  BestInstallDrive best;
  const uint32_t mask = platform::GetLogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!(mask & (1u << (letter - L'A')))) continue;
    if (platform::GetDriveTypeOf(letter) != platform::DriveType::kFixed) continue;
    if (!IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter) || !IsDriveWritable(letter)) continue;
    auto free = FreeToCaller(letter);
    if (!free) continue;
    if (*free >= best.free_bytes) best = {*free, letter};
  }
  return best;
}

std::optional<LargestSsdDrive> FindLargestSsdDrive(DriveMap& map, bool strict) {
  std::optional<LargestSsdDrive> best;
  for (const auto& [disk, letters] : map.disks) {
    if (!platform::PhysicalDiskExists(disk)) continue;
    if (platform::DiskIncursSeekPenalty(disk).value_or(false)) continue;
    map.ssd_letters.insert(map.ssd_letters.end(), letters.begin(), letters.end());

    // Each letter is judged on its own: a larger volume that fails the requirement must not hide
    // a qualifying one on the same disk.
    for (wchar_t letter : letters) {
      if (strict && (IsUsbDrive(letter) || !IsNtfsOrRefsDrive(letter))) continue;
      auto free = FreeToCaller(letter);
      if (!free) continue;
      const uint64_t gib = *free >> 30;
      if (gib > (best ? best->free_gib : 0)) best = LargestSsdDrive{letter, gib};
    }
  }
  return best;
}

}  // namespace report
