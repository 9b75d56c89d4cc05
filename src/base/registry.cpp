#include "base/registry.h"

#include "platform/text_codec.h"
#include "platform/win_error.h"

namespace base {

namespace reg = platform::registry;

namespace {

// RegOpenKeyEx with KEY_WRITE, else RegCreateKeyEx, else one more open: true when a handle
// would have been obtained.
bool OpenOrCreateForWrite(HKEY hive, const std::wstring& key) {
  if (reg::OpenKey(hive, key, /*for_write=*/true) == platform::kErrorSuccess) return true;
  if (reg::CreateKey(hive, key) == platform::kErrorSuccess) return true;
  return reg::OpenKey(hive, key, /*for_write=*/true) == platform::kErrorSuccess;
}

}  // namespace

std::wstring RegReadString(HKEY hive, const std::wstring& key, const std::wstring& name,
                           const std::wstring& default_value) {
  reg::Value v;
  if (reg::QueryValue(hive, key, name, &v) != platform::kErrorSuccess) return default_value;
  if (v.type != reg::kRegSz && v.type != reg::kRegExpandSz) return default_value;
  // Windows reads into a buffer cut to whole characters, so odd sizes fail the second read.
  if (v.data.size() < 2 || v.data.size() % 2 != 0) return default_value;
  const size_t n = v.data.size();
  if (v.data[n - 2] != 0 || v.data[n - 1] != 0) return default_value;
  std::wstring text = platform::Utf16LeToWide(v.data.data(), n);
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
  return text;
}

uint64_t RegReadQword(HKEY hive, const std::wstring& key, const std::wstring& name,
                      uint64_t default_value) {
  reg::Value v;
  if (reg::QueryValue(hive, key, name, &v) != platform::kErrorSuccess) return default_value;
  if (v.data.size() > 8 || v.type != reg::kRegQword) return default_value;
  uint64_t out = 0;
  for (size_t i = 0; i < v.data.size(); ++i) out |= static_cast<uint64_t>(v.data[i]) << (8 * i);
  return out;
}

bool RegHasQwordValue(const std::wstring& key, const std::wstring& name) {
  reg::Value v;
  return reg::QueryValue(HKEY_LOCAL_MACHINE, key, name, &v) == platform::kErrorSuccess &&
         v.data.size() <= 8 && v.type == reg::kRegQword;
}

bool RegWriteString(HKEY hive, const std::wstring& key, const std::wstring& name,
                    const std::wstring& value) {
  if (!OpenOrCreateForWrite(hive, key)) return false;
  std::wstring text = value.substr(0, value.find(L'\0'));
  if (name.empty() && text.empty()) return true;
  std::vector<uint8_t> data = platform::WideToUtf16Le(text);
  data.push_back(0);
  data.push_back(0);
  return reg::SetValue(hive, key, name, reg::kRegSz, data.data(), data.size()) ==
         platform::kErrorSuccess;
}

bool RegWriteQword(HKEY hive, const std::wstring& key, const std::wstring& name, uint64_t value) {
  if (!OpenOrCreateForWrite(hive, key)) return false;
  uint8_t data[8];
  for (int i = 0; i < 8; ++i) data[i] = static_cast<uint8_t>(value >> (8 * i));
  return reg::SetValue(hive, key, name, reg::kRegQword, data, sizeof data) ==
         platform::kErrorSuccess;
}

bool RegDeleteTreeRecursive(HKEY hive, const std::wstring& key) {
  // An empty path (or one of separators only) names the hive itself.
  if (key.find_first_not_of(L'\\') == std::wstring::npos) return false;
  if (reg::DeleteKey(hive, key) == platform::kErrorSuccess) return true;
  if (uint32_t rc = reg::OpenKey(hive, key, /*for_write=*/false); rc != platform::kErrorSuccess) {
    return rc == platform::kErrorFileNotFound;
  }
  const std::wstring prefix = key.back() == L'\\' ? key : key + L"\\";
  std::wstring child;
  std::wstring previous;
  while (reg::EnumKey(hive, key, 0, &child) == platform::kErrorSuccess) {
    if (child.size() >= 260) break;  // longer names do not fit the enumeration buffer
    // A child that is still first after its delete succeeded would be deleted for ever.
    if (!previous.empty() && child == previous) break;
    if (!RegDeleteTreeRecursive(hive, prefix + child)) break;
    previous = child;
  }
  return reg::DeleteKey(hive, key) == platform::kErrorSuccess;
}

}  // namespace base
