// The antivirus products that Windows Security Center lists (the WMI class AntiVirusProduct of
// ROOT\SecurityCenter2). Linux keeps no such register, so the list is what machine.json
// "antivirus_products" names (a list of display names); without it the machine has none.
//
// Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The display names, in listing order; names that are not non-empty texts are left out.
std::vector<std::wstring> QueryAntiVirusProducts();

}  // namespace platform
