/*
 * Joins the platform's language and country codes into report texts, filling in the placeholder
 * for each part separately: "zh" without a country gives "zh-DEFAULT_VALUE".
 */
#include "base/locale.h"

#include "base/text.h"
#include "platform/locale.h"

namespace base {

namespace {

constexpr const wchar_t* kDefaultValue = L"DEFAULT_VALUE";

std::wstring PartOrDefault(const std::string& part) {
  return part.empty() ? std::wstring(kDefaultValue) : Utf8ToWide(part);
}

}  // namespace

std::wstring GetLocaleName() {
  const platform::UserLocale locale = platform::GetUserLocale();
  return PartOrDefault(locale.language) + L"-" + PartOrDefault(locale.country);
}

std::wstring GetLocaleCountry() { return PartOrDefault(platform::GetUserLocale().country); }

}  // namespace base
