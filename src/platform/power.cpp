/*
 * Folds all power supplies into one Supplies value, then derives the AC, flag and percent bytes
 * from that value alone, without going back to the files. A configured "power" fact is asked for
 * first, and once it is given the supply folder is not read, so the two sources never mix in one
 * answer. Missing or unreadable supply files count as absent values, not as errors; only a
 * configured answer that is not an object makes the query return false.
 */
#include "platform/power.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/machine_fact.h"

namespace platform {
namespace {

constexpr const char* kPowerSupplies = "/sys/class/power_supply";

std::string ReadWord(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string word;
  in >> word;
  return word;
}

// std::stoi throws on text without a leading number and on values beyond int; both end as an empty
// optional, just like a missing file.
std::optional<int> ReadNumber(const std::filesystem::path& file) {
  try {
    const std::string word = ReadWord(file);
    if (!word.empty()) return std::stoi(word);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

struct Supplies {
  bool any_line = false;  // mains, USB or UPS supplies
  bool line_online = false;
  bool battery = false;
  std::string battery_status;  // "Charging", "Discharging", "Full", ...
  std::optional<int> capacity;
};

Supplies ReadSupplies(const std::filesystem::path& folder) {
  Supplies s;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    const auto dir = entry.path();
    const std::string type = ReadWord(dir / "type");
    if (type == "Battery") {
      // Peripherals (mice, headsets) report batteries of their own; only the system's counts.
      if (ReadWord(dir / "scope") == "Device") continue;
      // A battery without a readable "present" file counts as present; only a 0 leaves it out.
      if (ReadNumber(dir / "present").value_or(1) == 0) continue;
      s.battery = true;
      s.battery_status = ReadWord(dir / "status");
      s.capacity = ReadNumber(dir / "capacity");
    } else if (type == "Mains" || type == "USB" || type == "UPS") {
      s.any_line = true;
      if (ReadNumber(dir / "online").value_or(0) == 1) s.line_online = true;
    }
  }
  return s;
}

uint8_t AcLineStatus(const Supplies& s) {
  if (s.line_online) return AC_LINE_ONLINE;
  // A line supply outranks the battery's status text: mains offline beside a "Full" battery still
  // gives AC_LINE_OFFLINE.
  if (s.any_line) return AC_LINE_OFFLINE;
  if (!s.battery) return AC_LINE_ONLINE;
  if (s.battery_status == "Discharging") return AC_LINE_OFFLINE;
  if (s.battery_status == "Charging" || s.battery_status == "Full" ||
      s.battery_status == "Not charging") {
    return AC_LINE_ONLINE;
  }
  return AC_LINE_UNKNOWN;
}

uint8_t BatteryFlag(const Supplies& s) {
  if (!s.battery) return BATTERY_FLAG_NO_BATTERY;
  if (!s.capacity) return BATTERY_FLAG_UNKNOWN;
  uint8_t flag = 0;
  // Levels from 33 to 66 set no level bit, and the bits add up: 3 percent while charging gives 2 +
  // 4 + 8 = 14.
  if (*s.capacity > 66) flag |= BATTERY_FLAG_HIGH;
  if (*s.capacity < 33) flag |= BATTERY_FLAG_LOW;
  if (*s.capacity < 5) flag |= BATTERY_FLAG_CRITICAL;
  if (s.battery_status == "Charging") flag |= BATTERY_FLAG_CHARGING;
  return flag;
}

}  // namespace

bool GetSystemPowerStatus(SystemPowerStatus* status) {
  if (const MachineFact given = FindMachineFact({"power"})) {
    if (!given->is_object()) return false;
    SystemPowerStatus s;
    s.ac_line_status = FindMachineFact({"power", "ac_line_status"}).As<uint8_t>().value_or(255);
    s.battery_flag = FindMachineFact({"power", "battery_flag"}).As<uint8_t>().value_or(255);
    s.battery_life_percent =
        FindMachineFact({"power", "battery_life_percent"}).As<uint8_t>().value_or(255);
    *status = s;
    return true;
  }
  *status = PowerStatusFromSupplies(kPowerSupplies);
  return true;
}

SystemPowerStatus PowerStatusFromSupplies(const std::filesystem::path& folder) {
  const Supplies supplies = ReadSupplies(folder);
  SystemPowerStatus s;
  s.ac_line_status = AcLineStatus(supplies);
  s.battery_flag = BatteryFlag(supplies);
  if (supplies.battery && supplies.capacity) {
    // Clamping must come before the narrowing cast, or 300 would wrap to 44. Without a capacity
    // the default 255 stays.
    s.battery_life_percent = static_cast<uint8_t>(std::clamp(*supplies.capacity, 0, 100));
  }
  return s;
}

}  // namespace platform
