#include "report/power_status.h"

#include "platform/power.h"

namespace report {

void GetPowerStatus(PowerStatus& status) {
  platform::SystemPowerStatus system;
  if (!platform::GetSystemPowerStatus(&system)) return;
  status.ac_line_status = system.ac_line_status;
  // Bit 7 means "no system battery"; an unreported flag (255) has it set too.
  status.has_battery = (system.battery_flag & platform::BATTERY_FLAG_NO_BATTERY) == 0;
}

}  // namespace report
