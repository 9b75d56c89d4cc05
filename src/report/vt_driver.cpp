#include "report/vt_driver.h"

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "platform/driver_service.h"
#include "platform/win_error.h"
#include "report/product_folders.h"

namespace report {

namespace {

constexpr const char* kServiceName = "GET_VT";
constexpr const wchar_t* kPrivilege = L"SeDebugPrivilege";

// Registers and starts the driver's service; false when the device cannot be reached this way.
bool StartDriver(const std::wstring& driver_path) {
  uint32_t created = platform::CreateKernelDriverService(kServiceName, kServiceName, driver_path);
  if (created != platform::kErrorSuccess && created != platform::kErrorServiceExists) return false;
  const uint32_t started = platform::StartDriverService(kServiceName);
  return started == platform::kErrorSuccess || started == platform::kErrorServiceAlreadyRunning;
}

}  // namespace

bool SaveVtState(int32_t state) {
  return base::RegWriteQword(base::HKEY_LOCAL_MACHINE,
                             base::ProductPaths::Instance().GetRegistryKey(base::kComponentOther),
                             L"VtState", static_cast<uint64_t>(static_cast<int64_t>(state)));
}

int32_t CheckVtByDriver(VtDriverState& record) {
  std::lock_guard lock(record.mutex);
  if (record.state != -2) return record.state;
  record.state = -1;

  // The path is built from the install folder and a version of digits and dots only, so it stays
  // inside the product's folder; the layer starts only a driver file no other account can change.
  const std::wstring folder = StoreComponentFolder();
  base::SetPrivilege(true, kPrivilege);
  base::RemoveVtService();
  if (!folder.empty() && StartDriver(folder + L"\\cpuinfo_signed.sys")) {
    if (const auto answer = platform::DeviceIoControlWord(platform::kInfoDriverDevice,
                                                          platform::kInfoDriverControlCode,
                                                          platform::kInfoDriverVtQuery)) {
      if (*answer == platform::kInfoDriverVtOn) record.state = 1;
      if (*answer == platform::kInfoDriverVtOff) record.state = 0;
      SaveVtState(record.state);
      base::RemoveVtService();
    }
  }
  base::DisablePrivilege(kPrivilege);
  return record.state;
}

}  // namespace report
