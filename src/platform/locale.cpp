/*
 * Takes the locale from the machine facts or, failing that, from the first non-empty session
 * variable, and splits its name into language and country.
 */
#include "platform/locale.h"

#include <cstdlib>

#include "platform/machine_fact.h"

namespace platform {
namespace {

// "zh_CN.UTF-8@euro" or "zh-CN" -> {"zh", "CN"}.
UserLocale ParseLocaleName(std::string text) {
  text = text.substr(0, text.find_first_of(".@"));
  if (text.empty() || text == "C" || text == "POSIX") return {};
  const auto separator = text.find_first_of("_-");
  if (separator == std::string::npos) return {text, ""};
  return {text.substr(0, separator), text.substr(separator + 1)};
}

}  // namespace

UserLocale GetUserLocale() {
  if (auto given = FindMachineFact({"locale"}).As<std::string>()) return ParseLocaleName(*given);
  // The first non-empty variable decides even when it names no language: LC_ALL=C gives an empty
  // result although LANG is set.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (value && *value) return ParseLocaleName(value);
  }
  return {};
}

}  // namespace platform
