// GetSystemPowerStatus: whether the machine runs on mains power and whether it has a battery.
// machine.json "power" may give the answer ({"ac_line_status": 1, "battery_flag": 128}, or false
// for a system that reports no power status); otherwise it is read from the power supplies the
// kernel lists in /sys/class/power_supply.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>

namespace platform {

inline constexpr uint8_t AC_LINE_OFFLINE = 0;
inline constexpr uint8_t AC_LINE_ONLINE = 1;
inline constexpr uint8_t AC_LINE_UNKNOWN = 255;
inline constexpr uint8_t BATTERY_FLAG_HIGH = 1;
inline constexpr uint8_t BATTERY_FLAG_LOW = 2;
inline constexpr uint8_t BATTERY_FLAG_CRITICAL = 4;
inline constexpr uint8_t BATTERY_FLAG_CHARGING = 8;
inline constexpr uint8_t BATTERY_FLAG_NO_BATTERY = 128;
inline constexpr uint8_t BATTERY_FLAG_UNKNOWN = 255;

struct SystemPowerStatus {
  uint8_t ac_line_status = AC_LINE_UNKNOWN;
  uint8_t battery_flag = BATTERY_FLAG_UNKNOWN;
  uint8_t battery_life_percent = 255;  // 255: unknown
};

// False (*status untouched) when the system reports no power status. A machine whose kernel
// lists no power supply at all is a desktop on mains power without a battery.
bool GetSystemPowerStatus(SystemPowerStatus* status);

// The answer read from a folder laid out as /sys/class/power_supply (one folder per supply with
// its "type", "online", "present", "scope", "status" and "capacity" files).
SystemPowerStatus PowerStatusFromSupplies(const std::filesystem::path& supplies);

}  // namespace platform
