/*
 * Gathers facts about the machine and the product into one text and writes it, with CR LF line
 * ends, as a file in the diagnosis folder. BuildDiagnosisLogText adds the sections in a fixed
 * order and leaves the per-process lines to two helpers. The system load comes last and is
 * measured against the idle and total times kept in this process, so a successful reading also
 * starts the next measuring interval.
 */
#include "ui/diagnosis_log.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/process_utils.h"
#include "base/product_paths.h"
#include "base/text.h"
#include "platform/display_devices.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "report/graphic_info_detector.h"
#include "report/system_facts.h"
#include "report/system_probes.h"
#include "ui/diagnosis.h"
#include "zorvic/zorvic_client.h"

namespace ui {

namespace {

// The system-CPU baseline: the idle and total times of the previous diagnosis.
std::mutex g_baseline_mutex;
// Both values change together under g_baseline_mutex. A thread that saw one old and one new value
// would work out a share from two different moments.
uint64_t g_previous_idle = 0;
uint64_t g_previous_total = 0;

// Returns -1 when the system times cannot be read. The baseline then stays as it was, so the next
// successful reading covers the longer interval.
int SystemCpuPercent() {
  uint64_t idle = 0, kernel = 0, user = 0;
  if (!platform::GetSystemTimes(&idle, &kernel, &user)) return -1;
  // On Windows the kernel time already includes the idle time, so kernel + user is the whole time
  // and idle must not be added again.
  const uint64_t total = kernel + user;
  std::lock_guard lock(g_baseline_mutex);
  const int percent = SystemCpuPercentFor(idle, total, g_previous_idle, g_previous_total);
  g_previous_idle = idle;
  g_previous_total = total;
  return percent;
}

std::string ProcessLine(const std::wstring& name, int cpu, uint64_t private_kb) {
  return fmt::format("{} cpu:{} private memory:{}\n", base::WideToAnsi(name), cpu, private_kb);
}

// One line per product program: the first process's CPU and the private memory of them all.
void AppendProgramLines(std::string* text) {
  // A name without an open process still gets its line, with a private memory of 0.
  for (const wchar_t* name : {L"NUvoHeadless.exe", L"Tolvane.exe", L"TolvaneStore.exe"}) {
    const int cpu = report::GetProcessCpuUsage(base::GetProcessIdByName(name));
    uint64_t memory = 0;
    for (const auto& process : base::OpenProcessesByName(name)) {
      memory += report::GetProcessPrivateMemoryKb(*process);
    }
    *text += ProcessLine(name, cpu, memory);
  }
}

// One line per chat-host process that runs a program of the product's.
void AppendChatHostLines(std::string* text) {
  for (const wchar_t* name : {L"ParlixAppEx.exe", L"ParlixAppHost.exe"}) {
    for (const auto& process : base::OpenProcessesByName(name)) {
      const auto image = platform::ProcessImagePath(process->id());
      // A process whose image path cannot be read is left out, since nothing then ties it to the
      // product.
      if (!image) continue;
      // The image path is read as ANSI text into a buffer of 260 characters.
      std::string path = base::WideToAnsi(*image);
      if (path.size() > 259) path.resize(259);
      // The match is case-sensitive and sees just the first 259 characters of the path.
      if (path.find("Tolvane") == std::string::npos) continue;
      *text += ProcessLine(name, report::GetProcessCpuUsage(process->id()),
                           report::GetProcessPrivateMemoryKb(*process));
    }
  }
}

}  // namespace

// If idle goes from 100 to 175 and total from 200 to 300, the idle share is 75 / 100 = 0.75 and
// the result is 25. The test for a zero delta keeps the division defined when two readings fall on
// the same tick.
int SystemCpuPercentFor(uint64_t idle, uint64_t total, uint64_t previous_idle,
                        uint64_t previous_total) {
  const uint64_t total_delta = total - previous_total;
  const float idle_share =
      total_delta == 0 ? 0.0f
                       : static_cast<float>(idle - previous_idle) / static_cast<float>(total_delta);
  return static_cast<int>((1.0f - idle_share) * 100.0f);
}

std::string BuildDiagnosisLogText() {
  const base::ProductPaths& paths = base::ProductPaths::Instance();
  report::CpuVendor vendor = report::kCpuVendorUnknown;
  std::string brand;
  report::GetCpuInfo(&vendor, &brand);
  std::string text = "CPU: " + brand + "\n";
  text += "windows version: " + report::GetOsVersion() + "\n";
  text += "GPU: \n";
  // The set drops repeated device names and puts the rest in sorted order, so two equal adapters
  // give one line.
  std::set<std::string> devices;
  for (const std::wstring& device : platform::DisplayDeviceStrings()) {
    devices.insert(base::WideToAnsi(device));
  }
  for (const std::string& device : devices) text += device + "\n";
  text += "MainVersion: " + base::WideToUtf8(paths.GetMainVersion()) + "\n";
  text += "TolvaneVersion: " + base::WideToUtf8(paths.GetVersion(base::kComponentStore)) + "\n";
  text += "ImageVersion: " + base::WideToUtf8(paths.GetVersion(base::kComponentImage)) + "\n";
  text += "NuvoVersion: " + base::WideToUtf8(paths.GetVersion(base::kComponentBox)) + "\n";
  text += "GUID: " + ZorvicClient::ZorvicDeviceId() + "\n";
  text += fmt::format("ChannelId: {}\n", static_cast<uint32_t>(paths.GetChannelId()));
  text += "env detect desc: \n";
  // The OpenGL version of the list must be known before the list is built.
  report::GraphicInfoDetector::Instance().FetchOpenglInfoAndWait();
  for (const auto& [label, value] : report::BuildSystemInfoText()) {
    text += base::WideToAnsi(label) + ": " + base::WideToAnsi(value) + "\n";
  }
  AppendProgramLines(&text);
  AppendChatHostLines(&text);
  text += fmt::format("system cpu usage:{}\n", SystemCpuPercent());
  return text;
}

void WriteDiagnosisLog(DiagnosisFolder& folder) {
  const std::string text = BuildDiagnosisLogText();
  std::string crlf;
  // Leaves room for one added CR per 16 characters. A text with shorter lines just makes the
  // string grow.
  crlf.reserve(text.size() + text.size() / 16);
  for (const char c : text) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  folder.WriteFile(L"diagnosis.log", crlf);
}

}  // namespace ui
