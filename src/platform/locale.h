// The user's default locale (GetUserDefaultLocaleName, GetLocaleInfo): its ISO 639 language and
// ISO 3166 country. machine.json "locale" ("zh-CN") gives it; otherwise it is the locale the
// Linux session names in LC_ALL, LC_MESSAGES or LANG ("zh_CN.UTF-8").
//
// Thread-safe.
#pragma once

#include <string>

namespace platform {

struct UserLocale {
  std::string language;  // "zh"; empty when unknown
  std::string country;   // "CN", as the locale writes it; empty when unknown
};

// The C and POSIX locales name no language; a locale without a country has an empty country.
UserLocale GetUserLocale();

}  // namespace platform
