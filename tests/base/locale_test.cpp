// The user's locale names, from machine.json or the session's environment.
#include "base/locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;

// A locale in machine.json wins over LANG. From LANG the underscore becomes a hyphen and anything
// from "." or "@" on is dropped, so de_AT@euro gives de-AT. A missing part becomes DEFAULT_VALUE:
// "fr" lacks only the country, "C" lacks both.
TEST(LocaleTest, TheMachineOrTheEnvironmentNamesTheLocale) {
  const struct {
    std::optional<std::string> machine;  // machine.json "locale"
    const char* lang;                    // LANG, with LC_ALL and LC_MESSAGES unset
    std::wstring name;
    std::wstring country;
  } cases[] = {
      {"zh-CN", "en_US.UTF-8", L"zh-CN", L"CN"},
      {std::nullopt, "en_US.UTF-8", L"en-US", L"US"},
      {std::nullopt, "de_AT@euro", L"de-AT", L"AT"},
      {std::nullopt, "fr", L"fr-DEFAULT_VALUE", L"DEFAULT_VALUE"},
      {std::nullopt, "C.UTF-8", L"DEFAULT_VALUE-DEFAULT_VALUE", L"DEFAULT_VALUE"},
      {std::nullopt, "", L"DEFAULT_VALUE-DEFAULT_VALUE", L"DEFAULT_VALUE"},
  };
  TempMachine machine(TempMachine::DefaultFacts());
  const char* lang = std::getenv("LANG");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  const std::optional<std::string> saved_lang =
      lang ? std::optional<std::string>(lang) : std::nullopt;
  // Both take precedence over LANG and would hide the values under test.
  for (const char* name : {"LC_ALL", "LC_MESSAGES"}) unsetenv(name);
  for (const auto& c : cases) {
    auto facts = TempMachine::DefaultFacts();
    if (c.machine) facts["locale"] = *c.machine;
    // Rewritten for each case, so the zh-CN of the first does not carry over.
    machine.WriteMachineJson(facts);
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(GetLocaleName(), c.name) << c.lang;
    EXPECT_EQ(GetLocaleCountry(), c.country) << c.lang;
  }
  // Unset and empty are different states, so each is restored as it was.
  if (saved_lang) {
    setenv("LANG", saved_lang->c_str(), 1);
  } else {
    unsetenv("LANG");
  }
}

}  // namespace

}  // namespace base
