// The user's default locale as the report parameters and the environment record write it.
//
// Stateless and thread-safe.
#pragma once

#include <string>

namespace base {

// The language code, "-", and the country code ("zh-CN"); each part "DEFAULT_VALUE" when the
// system gives none.
std::wstring GetLocaleName();

// The ISO 3166 country code ("CN"); "DEFAULT_VALUE" when unavailable.
std::wstring GetLocaleCountry();

}  // namespace base
