/*
 * Pins down the text helpers: hex output, case folding limited to ASCII, and conversion between
 * UTF-8, wide text and the machine's code page. Only the code page test needs a TempMachine, since
 * its result depends on a machine fact; the others work on their arguments alone.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

namespace base {

namespace {

TEST(TextTest, HexEncodeIsUpperCaseHighNibbleFirst) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  EXPECT_EQ(HexEncode(bytes, sizeof bytes), "00AB0F");
  EXPECT_EQ(HexEncode(bytes, 0), "");
}

TEST(TextTest, ContainsAndEqualsNoCaseFoldOnlyAsciiLetters) {
  struct Case {
    std::wstring text;
    std::wstring pattern;
    bool found;
  } cases[] = {
      {L"Hello World", L"WORLD", true},
      {L"Hello World", L"", true},
      {L"", L"", true},
      {L"abc", L"abcd", false},
      {L"NVIDIA GeForce", L"geforce", true},
      {L"\u00c4rger", L"\u00e4", false},  // Ä and ä are not folded
      {L"x[y", L"X{Y", false},            // only A-Z fold, not the bytes beside them
      {L"D41D8CD98F00", L"d41d8cd98f00", true},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(ContainsNoCase(k.text, k.pattern), k.found);
    EXPECT_EQ(ContainsNoCase(k.text, k.pattern.c_str()), k.found);
    EXPECT_EQ(ContainsNoCase(WideToUtf8(k.text), WideToUtf8(k.pattern)), k.found);
    // Equality is derived from the same table: a pattern that is found and is as long as the text
    // must be the whole text, so "Hello World" with an empty pattern is found but not equal.
    EXPECT_EQ(EqualsNoCase(WideToUtf8(k.text), WideToUtf8(k.pattern)),
              k.found && k.text.size() == k.pattern.size());
  }
}

TEST(TextTest, ConversionsOfEmptyAndMalformedText) {
  EXPECT_EQ(Utf8ToWide(""), L"");
  EXPECT_EQ(Utf8ToWide(nullptr, 5), L"");
  EXPECT_EQ(WideToUtf8(L""), "");
  // FF cannot occur in UTF-8, so it becomes U+FFFD while the character before it survives.
  EXPECT_EQ(Utf8ToWide("\xE4\xB8\xAD\xFF"), L"\u4e2d\uFFFD");
  EXPECT_EQ(WideToUtf8(L"\u4e2d"), "\xE4\xB8\xAD");
}

TEST(TextTest, WideToAnsiUsesTheMachinesCodePage) {
  testing_support::TempMachine machine;
  EXPECT_EQ(WideToAnsi(L"\u5b89\u88c5 ok"), "\xB0\xB2\xD7\xB0 ok");
  EXPECT_EQ(WideToAnsi(L"\uac00\U0001F600"),
            "?"
            "?");  // Hangul is not in the Chinese code page
  machine.WriteMachineJson({{"ansi_code_page", 1252}});
  EXPECT_EQ(WideToAnsi(L"\u00e9"), "\xE9");
}

}  // namespace

}  // namespace base
