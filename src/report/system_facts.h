// The machine described for a person who reads a diagnosis archive: the system-information list
// of diagnosis.log (Windows edition and bitness, processor and board names, memory, display
// adapters with their driver dates, OpenGL version, the product's version and folder, its
// performance setting) and the CPU and memory figures of single processes. The labels, and some
// values, are Chinese texts for people. The diagnosis pack (ui/diagnosis.h) is the only caller.
//
// Thread-safe. GetProcessCpuUsage serialises its callers, also while it waits; WmiQueryString
// joins COM's single-threaded apartment on the calling thread for the call only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace report {

// (label, value) pairs, in order.
using SystemInfoList = std::vector<std::pair<std::wstring, std::wstring>>;

// Always the nine pairs 操作系统, CPU型号, 主板, 内存, 显卡型号, OpenGL版本, 匣舟版本, 匣舟路径 and
// 性能配置, in that order; a value that cannot be found is empty. Reads the OpenGL version the
// graphics detector holds without waiting for its probe.
SystemInfoList BuildSystemInfoText();
void AddSystemInfoLine(SystemInfoList& list, const std::wstring& label, const std::wstring& value);

// "Microsoft Windows " + the version part ("10", "11", "8.1", "8", "7", or empty) + " 64位" on
// x64 or " 32位" on x86 + " " + the display version (else the release id) of the running system.
std::wstring GetWindowsVersionName();
// The same for given facts; only the low 16 bits of the build count.
std::wstring WindowsVersionNameFor(uint32_t major, uint32_t minor, uint32_t build,
                                   uint16_t architecture, const std::wstring& display_version,
                                   const std::wstring& release_id);

// The text property of the first object the WQL query returns in ROOT\CIMV2; empty when COM
// cannot join the single-threaded apartment on this thread, the query fails, returns nothing,
// or the property is not a text.
std::optional<std::wstring> WmiQueryString(const std::wstring& query, const std::wstring& property);

// The memory text "{avail}GB（可用）/ {total}GB（总内存）", available GiB rounded down and total
// GiB rounded up; empty when the total is 0.
std::wstring MemoryTextFor(uint64_t total_bytes, uint64_t available_bytes);

enum GpuVendorCode : int32_t {
  kGpuVendorNone = 0,
  kGpuVendorIntel = 1,
  kGpuVendorAmd = 2,
  kGpuVendorNvidia = 3,
  kGpuVendorQualcomm = 4,
};

struct DisplayAdapterInfo {
  GpuVendorCode vendor = kGpuVendorNone;
  std::wstring description;
  std::wstring driver_date;     // as the driver key stores it
  std::wstring driver_version;  // as the driver key stores it
  std::wstring device_id;       // the four hexadecimal digits after "DEV_"; empty when absent
};

// One record per present display adapter, in enumeration order.
std::vector<DisplayAdapterInfo> EnumDisplayAdapters();
// description + "(" + driver date + ")".
std::wstring FormatDisplayAdapterLine(const DisplayAdapterInfo& adapter);
// FormatDisplayAdapterLine of every adapter, joined by "\n"; empty without adapters.
std::wstring GetDisplayAdaptersText();
// Case-sensitive tests, first hit wins: VEN_10DE NVIDIA, VEN_1002 AMD, VEN_8086 Intel,
// VEN_5143 Qualcomm.
GpuVendorCode GetGpuVendorCode(const std::wstring& hardware_id);
// The four hexadecimal digits after the first "DEV_" that has four; empty when none has.
std::wstring GetGpuDeviceId(const std::wstring& hardware_id);

// HKCU SOFTWARE\Quorvel\Tolvane\Settings\Common "PerformanceMode" (REG_QWORD): 0 高, 1 中, 2 低,
// 3 自定义; empty for any other number, another type, or no value.
std::wstring GetPerformanceModeText();

// The process's share of the machine's CPU time in percent since its previous query; -1 for
// process id 0, and when it cannot be told. The first query of a process takes two samples and
// so blocks 250 to 750 ms; a process that ended keeps its last share.
int GetProcessCpuUsage(uint32_t process_id);

// The process's private committed memory in KiB; 0 when it cannot be read.
uint64_t GetProcessPrivateMemoryKb(const platform::Process& process);

}  // namespace report
