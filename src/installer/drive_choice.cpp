#include "installer/drive_choice.h"

#include <fmt/xchar.h>

#include "installer/global_config.h"
#include "report/drive_map.h"
#include "report/drive_probes.h"

namespace installer {

namespace {

// More than this many whole GiB free makes a solid-state drive the install drive.
constexpr uint64_t kSsdInstallMinimumGib = 20;

}  // namespace

std::wstring InstallFolderOn(wchar_t letter) {
  return fmt::format(L"{}:\\Program Files\\{}\\{}", letter, L"Quorvel", L"Tolvane");
}

std::wstring DataFolderOn(wchar_t letter) {
  return fmt::format(L"{}:\\{}", letter, L"TolvaneData");
}

void InitPaths(GlobalConfig& config) {
  report::DriveMap map = report::EnumerateDrives();
  const auto ssd = report::FindLargestSsdDrive(map, /*strict=*/true);

  config.ssd_drive_letters.clear();
  for (wchar_t letter : map.ssd_letters) {
    if (!report::IsUsbDrive(letter) && report::IsNtfsOrRefsDrive(letter))
      config.ssd_drive_letters.push_back(letter);
  }

  const report::BestInstallDrive best = report::FindBestInstallDrive();
  wchar_t install_letter = best.letter;
  config.recommended_ssd_drive = 0;
  // A solid-state drive that cannot be written would only make the install fail later.
  if (ssd && ssd->free_gib > kSsdInstallMinimumGib && report::IsDriveWritable(ssd->letter)) {
    install_letter = ssd->letter;
    config.recommended_ssd_drive = ssd->letter;
  }

  config.install_dir = InstallFolderOn(install_letter);
  config.data_dir = DataFolderOn(best.letter);
  config.download_dir = config.data_dir + L"\\Component";
}

}  // namespace installer
