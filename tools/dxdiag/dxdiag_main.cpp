// dxdiag: writes the DirectX diagnostic report of this machine as text, in the layout of the
// Windows tool, for the graphics probe of the store client:
//   dxdiag /t <report path>
// Its "Display Devices" section lists the PCI display devices (named from the PCI ID database,
// with their kernel driver's version and file date); a machine that renders OpenGL without one
// (Mesa's software renderer) lists that renderer. Exit code 0 when the report was written.
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/opengl_context.h"
#include "platform/pci_devices.h"

namespace {

struct Card {
  std::string name;
  std::string manufacturer;
  std::string chip;
  std::string driver_version;
  std::string driver_date_size;
};

std::string KernelRelease() {
  struct utsname names {};
  return ::uname(&names) == 0 ? names.release : "";
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The module file of a kernel driver, from the release's module list.
std::string ModuleFile(const std::string& driver) {
  if (driver.empty()) return {};
  const std::string folder = "/lib/modules/" + KernelRelease() + "/";
  std::ifstream deps(folder + "modules.dep");
  std::string wanted = driver;
  for (char& c : wanted) {
    if (c == '-') c = '_';
  }
  for (std::string line; std::getline(deps, line);) {
    const std::string path = line.substr(0, line.find(':'));
    std::string base = path.substr(path.rfind('/') + 1);
    base = base.substr(0, base.find(".ko"));
    for (char& c : base) {
      if (c == '-') c = '_';
    }
    if (base == wanted) return folder + path;
  }
  return {};
}

// "5/17/2023 5:00:00 PM, 1234 bytes" for a file; "Unknown, 0 bytes" without one.
std::string DateAndSize(const std::string& file) {
  struct stat st {};
  if (file.empty() || ::stat(file.c_str(), &st) != 0) return "Unknown, 0 bytes";
  std::tm local{};
  ::localtime_r(&st.st_mtime, &local);
  const int hour = local.tm_hour % 12 == 0 ? 12 : local.tm_hour % 12;
  char text[96];
  std::snprintf(text, sizeof text, "%d/%d/%d %d:%02d:%02d %s, %lld bytes", local.tm_mon + 1,
                local.tm_mday, local.tm_year + 1900, hour, local.tm_min, local.tm_sec,
                local.tm_hour < 12 ? "AM" : "PM", static_cast<long long>(st.st_size));
  return text;
}

std::string DriverVersion(const std::string& driver) {
  const std::string version = driver.empty() ? "" : ReadLine("/sys/module/" + driver + "/version");
  return version.empty() ? KernelRelease() : version;
}

std::vector<Card> DisplayCards() {
  std::vector<Card> cards;
  for (const auto& device : platform::DisplayAdapters()) {
    Card card;
    card.name = platform::PciDeviceName(device.vendor_id, device.device_id);
    card.manufacturer = platform::PciVendorName(device.vendor_id);
    char fallback[32];
    std::snprintf(fallback, sizeof fallback, "PCI device %04X:%04X", device.vendor_id,
                  device.device_id);
    if (card.name.empty()) card.name = fallback;
    if (card.manufacturer.empty()) card.manufacturer = "Unknown";
    card.chip = platform::HardwareId(device);
    card.driver_version = DriverVersion(device.driver);
    card.driver_date_size = DateAndSize(ModuleFile(device.driver));
    cards.push_back(std::move(card));
  }
  if (!cards.empty()) return cards;
  if (const auto gl = platform::ProbeOpenGlContext(std::chrono::seconds(15))) {
    Card card;
    card.name = gl->renderer;
    card.manufacturer = gl->vendor;
    card.chip = "Software renderer";
    const auto mesa = gl->version.find("Mesa ");
    card.driver_version = mesa == std::string::npos ? gl->version : gl->version.substr(mesa + 5);
    card.driver_date_size = "Unknown, 0 bytes";
    cards.push_back(std::move(card));
  }
  return cards;
}

void Section(std::ostream& out, const char* title) {
  const std::string rule(std::strlen(title), '-');
  out << rule << "\r\n" << title << "\r\n" << rule << "\r\n";
}

void Field(std::ostream& out, const char* label, const std::string& value) {
  out << std::string(20 - std::min<size_t>(20, std::strlen(label)), ' ') << label << ": " << value
      << "\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "/t") != 0) {
    std::fprintf(stderr, "usage: dxdiag /t <report path>\n");
    return 1;
  }
  const std::string path = argv[2];
  const std::string temporary = path + ".part";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    Section(out, "System Information");
    Field(out, "Operating System", "Linux " + KernelRelease());
    out << "\r\n";
    Section(out, "Display Devices");
    for (const Card& card : DisplayCards()) {
      Field(out, "Card name", card.name);
      Field(out, "Manufacturer", card.manufacturer);
      Field(out, "Chip type", card.chip);
      Field(out, "Driver Version", card.driver_version);
      Field(out, "Driver Date/Size", card.driver_date_size);
      out << "\r\n";
    }
    Section(out, "Sound Devices");
    out.close();
    if (!out) return 1;
  }
  // The reader never sees half a report.
  return std::rename(temporary.c_str(), path.c_str()) == 0 ? 0 : 1;
}
