/*
 * Judges drives by asking the platform layer about them and, for writability, by creating a real
 * file. FindBestInstallDrive combines the single-drive probes, while FindLargestSsdDrive works on
 * a DriveMap and also fills its ssd_letters. DetectVdiDiscType uses that list to store a flag in
 * the registry, and GetVdiDiscType reads the flag back into a process-wide atomic. Detection runs
 * on its own thread, so the registry value is what links the two.
 */
#include "report/drive_probes.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/volumes.h"
#include "report/product_folders.h"

namespace report {

namespace {

constexpr const wchar_t* kVdiDiscTypeValue = L"VDIImageDiscType";
constexpr int kProbeNameTries = 8;

// -1 means that no stored value has been read yet; GetVdiDiscType replaces it once the registry
// holds one.
std::atomic<int32_t> g_vdi_disc_type{-1};

// The probe file's content: 56 characters and the terminator, as UTF-16.
constexpr std::wstring_view kProbeText =
    L"Tolvane Android engine - drive write probe, removed now.";
static_assert(kProbeText.size() == 56);

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
  // Equal length together with containment amounts to equality without regard to case.
  return a.size() == std::wstring_view(b).size() && base::ContainsNoCase(a, b);
}

std::filesystem::path UniqueProbePath(const std::filesystem::path& root) {
  return root / ("tolvane_temp." + base::NewGuidString() + ".txt");
}

// The solid-state verdict of the three storage queries: trim enabled (true when the disk cannot
// tell), then no seek penalty. The third query, the nominal rotation rate of ATA IDENTIFY,
// needs a raw pass-through on the device, which the layer never opens: it fails, which leaves
// the verdict as it is.
bool IsSolidStateDisk(uint32_t disk) {
  // A reported seek penalty overrides trim: trim on with a penalty gives false. When neither query
  // answers, the verdict is true.
  bool verdict = platform::DiskTrimEnabled(disk).value_or(true);
  if (platform::DiskIncursSeekPenalty(disk).value_or(false)) verdict = false;
  return verdict;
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
  // Lower-case letters are refused here, before the volume is queried; callers must pass upper
  // case.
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
  std::vector<uint8_t> bytes = platform::WideToUtf16Le(kProbeText);
  // Two zero bytes form the one UTF-16 terminator.
  bytes.push_back(0);
  bytes.push_back(0);
  for (int attempt = 0; attempt < kProbeNameTries; ++attempt) {
    const auto probe = UniqueProbePath(*root);
    // "x": create only when no file of that name exists.
    std::FILE* file = std::fopen(probe.c_str(), "wbx");
    if (!file) {
      // A name already taken is worth another try with a new GUID; any other failure means the
      // drive is not writable. symlink_status does not follow links, so a dangling link also
      // counts as taken, just as it does for the exclusive create.
      if (std::filesystem::exists(std::filesystem::symlink_status(probe, ec))) continue;
      return false;
    }
    bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose writes out what is still buffered, so a full disk may show only here. It stands
    // before the && so that the file is closed even after a short write.
    written = std::fclose(file) == 0 && written;
    std::filesystem::remove(probe, ec);
    return written;
  }
  return false;
}

BestInstallDrive FindBestInstallDrive() {
  BestInstallDrive best;
  const uint32_t mask = platform::GetLogicalDrives();
  for (wchar_t letter = L'C'; letter <= L'Z'; ++letter) {
    if (!(mask & (1u << (letter - L'A')))) continue;
    if (platform::GetDriveTypeOf(letter) != platform::DriveType::kFixed) continue;
    // Writability comes last because it creates a file; drives that fail the file-system or USB
    // test are never written to.
    if (!IsNtfsOrRefsDrive(letter) || IsUsbDrive(letter) || !IsDriveWritable(letter)) continue;
    auto free = FreeToCaller(letter);
    if (!free) continue;
    // With >= the later of two equal drives wins, and a qualifying drive with 0 bytes free still
    // replaces the default letter.
    if (*free >= best.free_bytes) best = {*free, letter};
  }
  return best;
}

// `strict` limits only the returned drive; ssd_letters receives the letters of every solid-state
// disk either way. The letters are appended, so a second call on the same map would list them
// twice.
std::optional<LargestSsdDrive> FindLargestSsdDrive(DriveMap& map, bool strict) {
  std::optional<LargestSsdDrive> best;
  for (const auto& [disk, letters] : map.disks) {
    if (!platform::PhysicalDiskExists(disk)) continue;
    if (!IsSolidStateDisk(disk)) continue;
    map.ssd_letters.insert(map.ssd_letters.end(), letters.begin(), letters.end());

    // Each letter is judged on its own: a larger volume that fails the requirement must not hide
    // a qualifying one on the same disk.
    for (wchar_t letter : letters) {
      if (strict && (IsUsbDrive(letter) || !IsNtfsOrRefsDrive(letter))) continue;
      auto free = FreeToCaller(letter);
      if (!free) continue;
      // Comparison is in whole GiB: drives with 100.2 and 100.9 GiB free tie at 100 and the first
      // one stays. A drive with less than 1 GiB counts as 0 and is never chosen.
      const uint64_t gib = *free >> 30;
      if (gib > (best ? best->free_gib : 0)) best = LargestSsdDrive{letter, gib};
    }
  }
  return best;
}

void DetectVdiDiscType() {
  DriveMap map = EnumerateDrives();
  // Called for the letters it adds to the map; the drive it returns is not needed.
  FindLargestSsdDrive(map, /*strict=*/false);
  uint64_t on_ssd = 0;
  const std::wstring image = ImageFolder();
  if (!map.ssd_letters.empty() && !image.empty()) {
    const wchar_t drive = static_cast<wchar_t>(std::towupper(image[0]));
    for (wchar_t letter : map.ssd_letters) {
      if (static_cast<wchar_t>(std::towupper(letter)) == drive) on_ssd = 1;
    }
  }
  // The flag is written on every run, so a 1 from an earlier run is reset to 0 when the image
  // folder is unknown or not on a solid-state drive.
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE,
                      base::ProductPaths::Instance().GetRegistryKey(base::kComponentOther),
                      kVdiDiscTypeValue, on_ssd);
}

int32_t GetVdiDiscType() {
  if (const int32_t cached = g_vdi_disc_type.load(); cached != -1) return cached;
  static std::once_flag once;
  // The caller does not wait for the detection and goes on with whatever the registry holds at
  // this moment. The once flag keeps later calls from starting another thread while no value is
  // stored.
  std::call_once(once, [] { std::thread(DetectVdiDiscType).detach(); });
  const std::wstring key = base::ProductPaths::Instance().GetRegistryKey(base::kComponentOther);
  // This 0 is not cached, so a later call can pick up the value once the thread has written it.
  if (!base::RegHasQwordValue(key, kVdiDiscTypeValue)) return 0;
  const auto stored =
      static_cast<int32_t>(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, kVdiDiscTypeValue, 0));
  g_vdi_disc_type = stored;
  return stored;
}

}  // namespace report
