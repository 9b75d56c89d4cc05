/*
 * Turns antivirus product names into one number and shares it between processes through the
 * registry. The computation only writes the stored value; GetSecuritySoftwareType reads it back
 * and caches it, so the two meet only there.
 */
#include "report/security_software.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "base/system_helpers.h"
#include "base/text.h"
#include "platform/security_center.h"

namespace report {

namespace {

constexpr const wchar_t* kValueName = L"SecuritySoftwareType";

// -1 means nothing read yet; computed sums run from 0 to 11111, so none is mistaken for it.
std::atomic<int32_t> g_cached{-1};

std::wstring ProductKey() {
  return base::ProductPaths::Instance().GetRegistryKey(base::kComponentOther);
}

}  // namespace

const std::unordered_map<std::wstring, int32_t> SecuritySoftwareTable = {
    {L"桌盾", 1}, {L"360", 10}, {L"金山", 100}, {L"瑞星", 1000}, {L"火绒", 10000},
};

// Two names of weight 10 and one of weight 10000 give 10010: the repeated weight is skipped, so no
// digit exceeds 1.
int32_t SecuritySoftwareSum(const std::vector<std::wstring>& names) {
  int32_t sum = 0;
  std::vector<int32_t> counted;
  for (const auto& name : names) {
    for (const auto& [fragment, weight] : SecuritySoftwareTable) {
      if (name.find(fragment) == std::wstring::npos) continue;
      if (std::find(counted.begin(), counted.end(), weight) == counted.end()) {
        counted.push_back(weight);
        sum += weight;
      }
      // Leaves even when the weight was counted already, so one name never adds two weights.
      break;
    }
  }
  return sum;
}

void ComputeSecuritySoftwareType() {
  const int32_t sum = SecuritySoftwareSum(platform::QueryAntiVirusProducts());
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, ProductKey(), kValueName,
                      static_cast<uint64_t>(static_cast<int64_t>(sum)));
}

int32_t GetSecuritySoftwareType() {
  if (const int32_t cached = g_cached.load(); cached != -1) return cached;
  if (base::ContainsNoCase(base::GetCurrentModuleName(), L"TolvaneStore")) {
    static std::once_flag once;
    // Started without waiting, so this call may still read, and then keep, the value of an earlier
    // run.
    std::call_once(once, [] { std::thread(ComputeSecuritySoftwareType).detach(); });
  }
  const std::wstring key = ProductKey();
  if (!base::RegHasQwordValue(key, kValueName)) return 0;
  const auto stored =
      static_cast<int32_t>(base::RegReadQword(base::HKEY_LOCAL_MACHINE, key, kValueName, 0));
  g_cached = stored;
  return stored;
}

}  // namespace report
