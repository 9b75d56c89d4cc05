/*
 * Builds a table of registry string values for one URL scheme and writes them in table order,
 * folding the results into one flag.
 */
#include "base/url_protocol.h"

#include "base/registry.h"

namespace base {

bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description,
                         const std::wstring& exe_path) {
  const std::wstring shell = scheme + L"\\shell";
  const std::wstring open = shell + L"\\open";
  const struct {
    std::wstring key;
    const wchar_t* name;
    std::wstring data;
  } values[] = {
      {scheme, L"", description},
      {scheme, L"URL Protocol", exe_path},
      {scheme + L"\\DefaultIcon", L"", exe_path + L",1"},
      {shell, L"", L""},
      {open, L"", L""},
      {open + L"\\command", L"", L"\"" + exe_path + L"\" \"%1\""},
  };
  bool all = true;
  // The write stands left of &&, so it still runs after an earlier one has failed.
  for (const auto& v : values)
    all = RegWriteString(HKEY_CLASSES_ROOT, v.key, v.name, v.data) && all;
  return all;
}

}  // namespace base
