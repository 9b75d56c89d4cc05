// The choice of the drives for the product's program folder and its data folder, made once at
// start-up from the drive probes alone (no option and no install-config key takes part):
//   install folder  X:\Program Files\Quorvel\Tolvane  on the largest solid-state drive when it
//                   has more than 20 GiB free and can be written, else on the best drive;
//   data folder     Y:\TolvaneData                   always on the best drive (most free bytes);
//   download folder Y:\TolvaneData\Component.
// It also records the solid-state letters (off USB, NTFS or ReFS) for the folder picker's tip.
//
// Called on the main thread during GlobalConfig::Init, before any window exists.
#pragma once

#include <string>

namespace installer {

class GlobalConfig;

std::wstring InstallFolderOn(wchar_t letter);
std::wstring DataFolderOn(wchar_t letter);

// Fills recommended_ssd_drive, ssd_drive_letters, install_dir, data_dir and download_dir.
void InitPaths(GlobalConfig& config);

}  // namespace installer
