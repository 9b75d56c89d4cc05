/*
 * Builds the adapter lists by pairing each PCI display device with the object at the same position
 * in machine.json's list. A text found in that object wins; otherwise it is worked out from the
 * PCI ID database, sysfs or the kernel's module folder. Nothing is cached here: both public
 * functions gather adapters and facts anew on each call. They use the same pairing and the same
 * description rule, so their descriptions agree for the same input.
 */
#include "platform/display_devices.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdio>
#include <ctime>
#include <fstream>

#include "platform/machine_fact.h"
#include "platform/pci_devices.h"
#include "platform/text_codec.h"

namespace platform {

namespace {

std::string KernelRelease() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.release : "";
}

std::string FirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// Module names write '-' and '_' alike.
std::string ModuleKey(std::string name) {
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// The kernel module file of a driver, from the release's module list; empty for a built-in one.
std::string ModuleFile(const std::string& driver) {
  const std::string folder = "/lib/modules/" + KernelRelease() + "/";
  std::ifstream deps(folder + "modules.dep");
  const std::string wanted = ModuleKey(driver);
  for (std::string line; std::getline(deps, line);) {
    // For a line such as "kernel/drivers/gpu/i915.ko.zst: ..." the path ends at the colon, the
    // base is "i915.ko.zst" and the compared name "i915". Cutting at ".ko" drops a compression
    // suffix as well.
    const std::string path = line.substr(0, line.find(':'));
    const std::string base = path.substr(path.rfind('/') + 1);
    if (ModuleKey(base.substr(0, base.find(".ko"))) == wanted) return folder + path;
  }
  return {};
}

std::string DriverDate(const std::string& driver) {
  const std::string file = ModuleFile(driver);
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return {};
  // The date is the file's modification time in UTC, written without leading zeros. tm counts
  // months from 0 and years from 1900, so tm_mon 0 becomes month 1 and tm_year 100 becomes 2000.
  std::tm date{};
  ::gmtime_r(&st.st_mtime, &date);
  char text[32];
  std::snprintf(text, sizeof text, "%d-%d-%d", date.tm_mon + 1, date.tm_mday, date.tm_year + 1900);
  return text;
}

std::string DriverVersion(const std::string& driver) {
  const std::string version = FirstLine("/sys/module/" + driver + "/version");
  // A module that declares no version has no such file; FirstLine then gives an empty text and the
  // kernel release stands in.
  return version.empty() ? KernelRelease() : version;
}

std::string Description(const PciDevice& device) {
  std::string name = PciDeviceName(device.vendor_id, device.device_id);
  if (!name.empty()) return name;
  char fallback[32];
  std::snprintf(fallback, sizeof fallback, "PCI device %04X:%04X", device.vendor_id,
                device.device_id);
  return fallback;
}

std::optional<std::string> Text(const nlohmann::json* entry, const char* key) {
  if (!entry) return std::nullopt;
  auto it = entry->find(key);
  // A missing or non-string value counts as not given, but an empty string counts as given and
  // hides the derived value.
  if (it == entry->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The entries of machine.json that became adapters, in the same order (none when the adapters
// come from the machine). The fact keeps the snapshot they point into alive.
std::vector<const nlohmann::json*> GivenEntries(const MachineFact& list) {
  std::vector<const nlohmann::json*> given;
  if (list && list->is_array()) {
    for (const auto& entry : *list) {
      // Entries that are not objects take up no position: in a list of a number followed by an
      // object, the object gets index 0.
      if (entry.is_object()) given.push_back(&entry);
    }
  }
  return given;
}

}  // namespace

std::vector<DisplayClassDevice> PresentDisplayClassDevices() {
  const std::vector<PciDevice> adapters = DisplayAdapters();
  const MachineFact list = FindMachineFact({"display_adapters"});
  const std::vector<const nlohmann::json*> given = GivenEntries(list);
  std::vector<DisplayClassDevice> out;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const PciDevice& adapter = adapters[i];
    // Without given entries, or past their end, facts is null and the derived values are used.
    const nlohmann::json* facts = i < given.size() ? given[i] : nullptr;
    const bool bound = !adapter.driver.empty();
    DisplayClassDevice device;
    device.description = Utf8ToWideText(Text(facts, "description").value_or(Description(adapter)));
    device.hardware_id = Utf8ToWideText(HardwareId(adapter));
    device.driver_date = Utf8ToWideText(
        Text(facts, "driver_date").value_or(bound ? DriverDate(adapter.driver) : ""));
    device.driver_version = Utf8ToWideText(
        Text(facts, "driver_version").value_or(bound ? DriverVersion(adapter.driver) : ""));
    out.push_back(std::move(device));
  }
  return out;
}

std::vector<std::wstring> DisplayDeviceStrings() {
  const std::vector<PciDevice> adapters = DisplayAdapters();
  const MachineFact list = FindMachineFact({"display_adapters"});
  const std::vector<const nlohmann::json*> given = GivenEntries(list);
  std::vector<std::wstring> out;
  for (size_t i = 0; i < adapters.size(); ++i) {
    const nlohmann::json* facts = i < given.size() ? given[i] : nullptr;
    out.push_back(Utf8ToWideText(Text(facts, "description").value_or(Description(adapters[i]))));
  }
  return out;
}

}  // namespace platform
