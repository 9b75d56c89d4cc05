// The machine's power situation as the report parameters print it (laptop, ac_status,
// power_strategy).
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>

namespace report {

struct PowerStatus {
  bool ac_on_line = true;
  bool battery_saver = false;
  double battery_fraction = 1.0;
  int32_t seconds_left = 0;
  int32_t ac_line_status = 255;  // 0 off line, 1 on line, 255 unreported
  int32_t strategy = 0;          // no probe sets it
  bool has_battery = false;
};

// Overwrites what the system reports: the AC line status, and whether a system battery exists.
// A system that reports no power status leaves the record as it was.
void GetPowerStatus(PowerStatus& status);

}  // namespace report
