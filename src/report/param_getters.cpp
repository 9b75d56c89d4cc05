/*
 * Registers named getters that compute report parameters when they are called, so a report carries
 * the values of that moment. InitVolatileParams wraps each one so that its text is cut to the
 * common limit. Sources are the registry, the screen, the memory status and the graphics detector,
 * whose facts are read without starting a probe. Only the processor sum and a non-empty p36 value
 * are remembered between calls.
 */
#include "report/param_getters.h"

#include <fmt/format.h>

#include <cmath>
#include <mutex>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/text.h"
#include "platform/memory.h"
#include "platform/processor.h"
#include "platform/screen.h"
#include "report/drive_probes.h"
#include "report/graphic_info_detector.h"
#include "report/pelto_client.h"
#include "report/report_limits.h"
#include "report/security_software.h"

namespace param {

namespace {

// Stands for "no such value" in CachedState. The comparison is made on all 64 bits, so a state
// stored as the 32-bit pattern 0xFFFFFFFE is still reported, as "-2".
constexpr uint64_t kRegistryAbsent = static_cast<uint64_t>(-2);

const std::wstring& ProductKey() { return base::ProductPaths::Instance().product_key(); }

std::wstring StoreClientKey() {
  return base::ProductPaths::Instance().GetRegistryKey(base::kComponentStore);
}

std::string ComponentVersion(int type) {
  return base::WideToUtf8(base::ProductPaths::Instance().GetVersion(type));
}

std::string CachedState(const wchar_t* name) {
  const uint64_t value =
      base::RegReadQword(base::HKEY_LOCAL_MACHINE, ProductKey(), name, kRegistryAbsent);
  if (value == kRegistryAbsent) return {};
  // Only the low 32 bits count and they are read as signed: 0xFFFFFFFF gives "-1".
  return std::to_string(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

// The screen's device context for one query, released when it goes.
class ScreenContext {
 public:
  ScreenContext() : dc_(platform::GetDC(nullptr)) {}
  ~ScreenContext() { platform::ReleaseDC(nullptr, dc_); }
  // A copy would release the same device context a second time.
  ScreenContext(const ScreenContext&) = delete;
  ScreenContext& operator=(const ScreenContext&) = delete;
  explicit operator bool() const { return dc_ != nullptr; }
  int Caps(int index) const { return platform::GetDeviceCaps(dc_, index); }

 private:
  platform::HDC dc_;
};

report::GraphicInfoDetector::Facts GraphicsFacts() {
  // Each call takes a fresh copy, so two graphics getters of one report can differ if a probe
  // finishes between them.
  return report::GraphicInfoDetector::Instance().GetFacts();
}

uint32_t ProcessorFeatureSum() {
  // Elements 2 and 1 are handed over as ECX of leaf 1 and EBX of leaf 7. The static makes the
  // query run once, and its initialisation is thread-safe.
  static const uint32_t sum = CpuFeatureSum(platform::Cpuid(1)[2], platform::Cpuid(7, 0)[1]);
  return sum;
}

// Every getter's result keeps within the cap, so that the getters together never crowd the
// event out of its frame.
ParamGetter Capped(ParamGetter getter) {
  // The getter is moved into the closure and runs only when the wrapper is called; registering it
  // reads nothing.
  return
      [getter = std::move(getter)] { return report::CapReportValue(getter(), kGetterValueLimit); };
}

}  // namespace

uint32_t CpuFeatureSum(uint32_t leaf1_ecx, uint32_t leaf7_ebx) {
  // Each feature owns one decimal digit, so the sum can be read back digit by digit: AVX adds 1,
  // AVX2 adds 10, AES adds 100 and MOVBE adds 1000. A processor with AVX and AES but neither of
  // the others gives 101.
  uint32_t sum = 0;
  if (leaf1_ecx & (1u << 28)) sum += 1;
  if (leaf7_ebx & (1u << 5)) sum += 10;
  if (leaf1_ecx & (1u << 25)) sum += 100;
  if (leaf1_ecx & (1u << 22)) sum += 1000;
  return sum;
}

std::string GetMainVersion() {
  return base::WideToUtf8(base::ProductPaths::Instance().GetMainVersion());
}

std::string GetNuvoVersion() { return ComponentVersion(base::kComponentBox); }
std::string GetAppletVersion() { return ComponentVersion(base::kComponentJnpeRuntime); }
std::string GetTolvaneVersion() { return ComponentVersion(base::kComponentStore); }
std::string GetImageVersion() { return ComponentVersion(base::kComponentImage); }

std::string GetClientType() {
  const int32_t type = base::GetClientType();
  // -1 means the type is not known and is reported as an empty text.
  return type == -1 ? std::string() : std::to_string(type);
}

std::string GetHyperVState() { return CachedState(L"HyperVState"); }
std::string GetVtState() { return CachedState(L"VtState"); }

std::string GetMediaChannel() {
  // The cast makes the number unsigned: an id of -1 would be reported as "4294967295".
  return std::to_string(static_cast<uint32_t>(base::ProductPaths::Instance().GetChannelId()));
}

std::string GetExperimentId() {
  return base::WideToUtf8(
      base::RegReadString(base::HKEY_LOCAL_MACHINE, ProductKey(), L"ExperimentId", L"0"));
}

std::string GetDpi() {
  const std::wstring stored =
      base::RegReadString(base::HKEY_CURRENT_USER, StoreClientKey(), L"CurrentDpi", L"");
  // A stored text is passed on as it is, without checking its form; the screen is asked only when
  // there is none.
  if (!stored.empty()) return base::WideToUtf8(stored);
  const ScreenContext screen;
  if (!screen) return "0.00";
  // The result is a scale factor, with 96 dots per inch as 1: 144 gives "1.50".
  return fmt::format("{:.2f}", static_cast<float>(screen.Caps(platform::LOGPIXELSX)) / 96.0f);
}

std::string GetScreenInch() {
  const ScreenContext screen;
  if (!screen) return "-1";
  const double width = screen.Caps(platform::HORZSIZE);
  const double height = screen.Caps(platform::VERTSIZE);
  // The sizes are in millimetres, so the diagonal is divided by 25.4 to get inches: 508 by 381 has
  // a diagonal of 635 and gives "25.0".
  return fmt::format("{:.1f}", std::sqrt(width * width + height * height) / 25.4);
}

std::string GetResolution() {
  return fmt::format("{}x{}", platform::GetSystemMetrics(platform::SM_CXSCREEN),
                     platform::GetSystemMetrics(platform::SM_CYSCREEN));
}

std::string GetMemoryAvailPhys() {
  platform::MemoryStatus status;
  if (!platform::GlobalMemoryStatusEx(&status)) return "DEFAULT_VALUE";
  // Shifting by 20 divides the bytes by 1048576 and rounds down: 8589934591 bytes give "8191MB".
  return fmt::format("{}MB", status.avail_phys >> 20);
}

std::string GetPeltoId() {
  // Never destroyed: reports may run while the process exits.
  static std::mutex& mutex = *new std::mutex;
  static std::string& cached = *new std::string;
  std::lock_guard lock(mutex);
  // The lock is held during the request, so concurrent callers wait for one answer instead of each
  // asking. An empty answer is not remembered, and the next call asks again.
  if (cached.empty()) cached = report::GetPeltoId();
  return cached;
}

void InitVolatileParams(ParamGetterMap& getters) {
  const std::pair<const char*, ParamGetter> entries[] = {
      {"main_version", &GetMainVersion},
      {"nuvo_version", &GetNuvoVersion},
      {"applet_version", &GetAppletVersion},
      {"tolvane_version", &GetTolvaneVersion},
      {"image_version", &GetImageVersion},
      {"client_type", &GetClientType},
      {"hyperv_enable", &GetHyperVState},
      {"vt_enable", &GetVtState},
      {"media_channel", &GetMediaChannel},
      {"exp_id", &GetExperimentId},
      {"dpi", &GetDpi},
      {"screen_inch", &GetScreenInch},
      {"resolution", &GetResolution},
      {"imei", [] { return std::string(); }},
      {"login_openid", [] { return std::string(); }},
      {"login_type", [] { return std::string(); }},
      {"region", [] { return std::string("CN"); }},
      {"memory_avail_phys", &GetMemoryAvailPhys},
      {"graphics_type", [] { return GraphicsFacts().opengl_renderer; }},
      {"graphics_vendor", [] { return GraphicsFacts().vendor; }},
      {"opengl_version", [] { return GraphicsFacts().opengl_version; }},
      {"graphics_driver_version", [] { return GraphicsFacts().driver_version; }},
      {"graphics_driver_publish_date", [] { return GraphicsFacts().driver_publish_date; }},
      {"graphics_card_count", [] { return std::to_string(GraphicsFacts().card_count); }},
      {"second_graphics_type", [] { return GraphicsFacts().second_renderer; }},
      {"second_graphics_vendor", [] { return GraphicsFacts().second_vendor; }},
      {"second_graphics_driver_version", [] { return GraphicsFacts().second_driver_version; }},
      {"second_graphics_driver_publish_date",
       [] { return GraphicsFacts().second_driver_publish_date; }},
      {"vdi_disc_type", [] { return std::to_string(report::GetVdiDiscType()); }},
      {"cpu_special_instruction", [] { return std::to_string(ProcessorFeatureSum()); }},
      {"security_software_type", [] { return std::to_string(report::GetSecuritySoftwareType()); }},
      {"p36", &GetPeltoId},
      {"is_system_tray_mode",
       [] {
         // An absent setting gives "-1"; without the signed cast it would print as
         // 18446744073709551615.
         return std::to_string(static_cast<int64_t>(
             base::RegReadQword(base::HKEY_CURRENT_USER, StoreClientKey(), L"is_system_tray_mode",
                                static_cast<uint64_t>(-1))));
       }},
  };
  // Replaces a getter already registered under the same name and leaves other names in the map
  // alone.
  for (const auto& [name, getter] : entries) getters[name] = Capped(getter);
}

}  // namespace param
