// Registration of the product's URL scheme with Windows: the HKEY_CLASSES_ROOT keys that make
// "tolvane://..." links start the store launcher.
//
// Thread-safe (the registry is).
#pragma once

#include <string>

namespace base {

// Writes, in this order and going on after a failed write, the REG_SZ values
//   <scheme>                      (default) = description, "URL Protocol" = exe_path
//   <scheme>\DefaultIcon          (default) = exe_path + ",1"
//   <scheme>\shell, \shell\open   (default) = ""
//   <scheme>\shell\open\command   (default) = "\"<exe_path>\" \"%1\""
// under HKEY_CLASSES_ROOT. True only when every write succeeded.
bool RegisterUrlProtocol(const std::wstring& scheme, const std::wstring& description,
                         const std::wstring& exe_path);

}  // namespace base
