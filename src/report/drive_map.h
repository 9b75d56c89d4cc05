// DriveMap: the machine's fixed drives grouped by physical disk, built by EnumerateDrives for the
// install-drive choice and the solid-state probes. It lives in the report layer because the
// probes, which lie below the install engine, read it too.
//
// EnumerateDrives is stateless and thread-safe; a DriveMap belongs to its caller.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace report {

struct DriveMap {
  // Physical disk number to the letters of its fixed volumes, in letter order. Ordered by disk
  // number, so ties between disks are settled the same way on every run.
  std::map<uint32_t, std::vector<wchar_t>> disks;
  // Empty after EnumerateDrives; FindLargestSsdDrive appends the letters of solid-state disks.
  std::vector<wchar_t> ssd_letters;
};

// Every letter the machine reports whose drive type is fixed and whose volume opens and tells its
// disk number. Removable and network volumes never enter the map.
DriveMap EnumerateDrives();

}  // namespace report
