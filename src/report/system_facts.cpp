/*
 * Collects facts about the machine from the registry, WMI, platform calls and the graphics
 * detector, and turns them into readable text. BuildSystemInfoText calls the single readers in
 * turn; a reader that fails gives an empty text instead of an error. The Windows and memory texts
 * are formatted by functions that take plain numbers and strings, apart from the queries. Only the
 * CPU figures keep state between calls: one meter per process id, behind a mutex.
 */
#include "report/system_facts.h"

#include <fmt/format.h>
#include <fmt/xchar.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/com.h"
#include "platform/display_devices.h"
#include "platform/memory.h"
#include "platform/process_info.h"
#include "platform/processor.h"
#include "platform/registry_store.h"
#include "platform/system.h"
#include "platform/wmi.h"
#include "report/graphic_info_detector.h"

namespace report {

namespace {

constexpr const wchar_t* kCurrentVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const wchar_t* kCommonSettingsKey = L"SOFTWARE\\Quorvel\\Tolvane\\Settings\\Common";

std::wstring MemoryText() {
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(&status)) return {};
  return MemoryTextFor(status.total_phys, status.avail_phys);
}

std::wstring OpenGlVersion() {
  return base::Utf8ToWide(GraphicInfoDetector::Instance().GetFacts().opengl_version);
}

}  // namespace

void AddSystemInfoLine(SystemInfoList& list, const std::wstring& label, const std::wstring& value) {
  list.emplace_back(label, value);
}

SystemInfoList BuildSystemInfoText() {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  SystemInfoList list;
  AddSystemInfoLine(list, L"操作系统", GetWindowsVersionName());
  // A query without a result becomes an empty value, so the row stays and the later rows keep
  // their places.
  AddSystemInfoLine(list, L"CPU型号",
                    WmiQueryString(L"SELECT * FROM Win32_Processor", L"Name").value_or(L""));
  AddSystemInfoLine(list, L"主板",
                    WmiQueryString(L"SELECT * FROM Win32_BaseBoard", L"Product").value_or(L""));
  AddSystemInfoLine(list, L"内存", MemoryText());
  AddSystemInfoLine(list, L"显卡型号", GetDisplayAdaptersText());
  AddSystemInfoLine(list, L"OpenGL版本", OpenGlVersion());
  AddSystemInfoLine(list, L"匣舟版本", paths.GetMainVersion());
  AddSystemInfoLine(list, L"匣舟路径", paths.GetComponentPath(base::kComponentStore));
  AddSystemInfoLine(list, L"性能配置", GetPerformanceModeText());
  return list;
}

std::wstring WindowsVersionNameFor(uint32_t major, uint32_t minor, uint32_t build,
                                   uint16_t architecture, const std::wstring& display_version,
                                   const std::wstring& release_id) {
  // Drops flag bits above the build number: 0xF0004A61 becomes 0x4A61, which is 19041, and so
  // counts as Windows 10 below.
  build &= 0xFFFF;
  std::wstring version;
  if (major == 10) {
    // Windows 11 still reports major version 10, so only the build tells them apart: 19045 gives
    // "10", 22631 gives "11".
    version = build < 22000 ? L"10" : L"11";
  } else if (major == 6) {
    if (minor == 3) version = L"8.1";
    if (minor == 2) version = L"8";
    if (minor == 1) version = L"7";
  }
  std::wstring text = L"Microsoft Windows " + version;
  if (architecture == platform::PROCESSOR_ARCHITECTURE_AMD64) {
    text += L" 64位";
  } else if (architecture == platform::PROCESSOR_ARCHITECTURE_INTEL) {
    text += L" 32位";
  }
  // 10.0 build 19045 on x64 with "22H2" gives "Microsoft Windows 10 64位 22H2". An architecture
  // other than these two adds no bitness.
  return text + L" " + (display_version.empty() ? release_id : display_version);
}

std::wstring GetWindowsVersionName() {
  const platform::OsVersion os = platform::GetOsVersion();
  using base::HKEY_LOCAL_MACHINE;
  return WindowsVersionNameFor(
      os.major, os.minor, os.build, platform::NativeProcessorArchitecture(),
      base::RegReadString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"DisplayVersion", L""),
      base::RegReadString(HKEY_LOCAL_MACHINE, kCurrentVersionKey, L"ReleaseId", L""));
}

std::optional<std::wstring> WmiQueryString(const std::wstring& query,
                                           const std::wstring& property) {
  const platform::HRESULT joined =
      platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  // A failed join must not be balanced by CoUninitialize, hence the early return. A thread already
  // in this apartment gets S_FALSE, a success that does need the balancing call.
  if (!platform::Succeeded(joined)) return std::nullopt;
  platform::WmiVariant value;
  const platform::HRESULT hr =
      platform::WmiQueryFirstObject(L"ROOT\\CIMV2", query, property, &value);
  platform::CoUninitialize();
  // Stricter than the test above: a success code other than S_OK also gives no text, as does a
  // property that is a number or null.
  if (hr != platform::S_OK || value.vt != platform::VT_BSTR) return std::nullopt;
  return value.text;
}

// With 15.9 GiB in total and 8.7 GiB available the text shows 8 and 16; a total of exactly 16 GiB
// has no remainder and stays 16.
std::wstring MemoryTextFor(uint64_t total_bytes, uint64_t available_bytes) {
  if (total_bytes == 0) return {};
  const uint64_t gib = uint64_t{1} << 30;
  // Rounded up without the sum overflowing for totals near 2^64.
  const uint64_t total = (total_bytes >> 30) + ((total_bytes & (gib - 1)) != 0 ? 1 : 0);
  return fmt::format(L"{}GB（可用）/ {}GB（总内存）", available_bytes >> 30, total);
}

GpuVendorCode GetGpuVendorCode(const std::wstring& hardware_id) {
  if (hardware_id.find(L"VEN_10DE") != std::wstring::npos) return kGpuVendorNvidia;
  if (hardware_id.find(L"VEN_1002") != std::wstring::npos) return kGpuVendorAmd;
  if (hardware_id.find(L"VEN_8086") != std::wstring::npos) return kGpuVendorIntel;
  if (hardware_id.find(L"VEN_5143") != std::wstring::npos) return kGpuVendorQualcomm;
  return kGpuVendorNone;
}

std::wstring GetGpuDeviceId(const std::wstring& hardware_id) {
  try {
    // "DEV_" must be upper case, the digits may be either. "PCI\VEN_10DE&DEV_2684" gives "2684";
    // of five digits in a row the first four are taken.
    const std::wregex expression(L"DEV_([0-9A-Fa-f]{4})", std::regex::ECMAScript);
    std::wsmatch match;
    if (std::regex_search(hardware_id, match, expression)) return match[1].str();
  } catch (const std::regex_error&) {
  }
  return {};
}

std::vector<DisplayAdapterInfo> EnumDisplayAdapters() {
  std::vector<DisplayAdapterInfo> out;
  for (const platform::DisplayClassDevice& device : platform::PresentDisplayClassDevices()) {
    DisplayAdapterInfo info;
    info.description = device.description;
    info.vendor = GetGpuVendorCode(device.hardware_id);
    info.device_id = GetGpuDeviceId(device.hardware_id);
    info.driver_date = device.driver_date;
    info.driver_version = device.driver_version;
    out.push_back(std::move(info));
  }
  return out;
}

std::wstring FormatDisplayAdapterLine(const DisplayAdapterInfo& adapter) {
  return adapter.description + L"(" + adapter.driver_date + L")";
}

std::wstring GetDisplayAdaptersText() {
  std::wstring text;
  for (const DisplayAdapterInfo& adapter : EnumDisplayAdapters()) {
    // A formatted line holds at least its brackets, so the text is empty only before the first
    // adapter.
    if (!text.empty()) text += L"\n";
    text += FormatDisplayAdapterLine(adapter);
  }
  return text;
}

std::wstring GetPerformanceModeText() {
  namespace registry = platform::registry;
  registry::Value value;
  if (registry::QueryValue(registry::Hive::kCurrentUser, kCommonSettingsKey, L"PerformanceMode",
                           &value) != 0 ||
      value.type != registry::kRegQword || value.data.size() > 8) {
    return {};
  }
  uint32_t mode = 0;
  // Puts the little-endian bytes together: 02 00 00 00 gives 2, hence 低. Registry data can be
  // shorter than its type suggests, so the loop also ends where the data ends.
  for (size_t i = 0; i < std::min<size_t>(value.data.size(), 4); ++i) {
    mode |= static_cast<uint32_t>(value.data[i]) << (8 * i);
  }
  switch (mode) {
    case 0:
      return L"高";
    case 1:
      return L"中";
    case 2:
      return L"低";
    case 3:
      return L"自定义";
    default:
      return {};
  }
}

int GetProcessCpuUsage(uint32_t process_id) {
  if (process_id == 0) return -1;
  static std::mutex mutex;
  static std::map<uint32_t, std::unique_ptr<base::ProcessCpuMeter>> meters;
  // Held through the waits below as well, because it guards the meters' samples and not just the
  // map.
  std::lock_guard lock(mutex);
  std::unique_ptr<base::ProcessCpuMeter>& meter = meters[process_id];
  // The meter stays in the map after the call, since a share is measured from the previous query
  // of the same process.
  if (!meter) meter = std::make_unique<base::ProcessCpuMeter>(process_id);
  // A new meter that answers on the second try costs one wait of 250 ms; three failures cost 750
  // ms before -1 is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int usage = meter->GetCpuUsage();
    if (usage != -1) return usage;
    std::this_thread::sleep_until(std::chrono::steady_clock::now() +
                                  std::chrono::milliseconds(250));
  }
  return -1;
}

uint64_t GetProcessPrivateMemoryKb(const platform::Process& process) {
  // Bytes to KiB, rounded down: 1535 bytes give 1, and anything under 1024 gives 0.
  return platform::ProcessPrivateBytes(process.id()) >> 10;
}

}  // namespace report
