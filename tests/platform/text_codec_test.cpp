/*
 * Checks the conversions between wide text and UTF-8, UTF-16LE bytes and ANSI code pages against
 * literals of known bytes. Bad input does not fail a conversion: it turns into U+FFFD, or into '?'
 * where the code page has no such character.
 */
#include "platform/text_codec.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

namespace {

TEST(TextCodecTest, Utf8RoundTripsAndMalformedInputBecomesReplacement) {
  EXPECT_EQ(platform::Utf8ToWideText("h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80"),
            L"h\u00e9 \u4e2d \U0001F600");
  EXPECT_EQ(platform::WideToUtf8Text(L"h\u00e9 \u4e2d \U0001F600"),
            "h\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80");
  struct Case {
    std::string in;
    std::wstring out;
  } bad[] = {
      {"a\xFF"
       "b",
       L"a\uFFFDb"},
      {"\xC3", L"\uFFFD"},                      // truncated sequence
      {"\xC0\xAF", L"\uFFFD\uFFFD"},            // overlong encoding
      {"\xED\xA0\x80", L"\uFFFD\uFFFD\uFFFD"},  // a surrogate
  };
  for (const auto& k : bad) EXPECT_EQ(platform::Utf8ToWideText(k.in), k.out);
}

TEST(TextCodecTest, Utf16LeUsesSurrogatePairs) {
  auto bytes = platform::WideToUtf16Le(L"A\U0001F600");
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits, 0x3D, give D83D and its lower ten, 0x200,
  // give DE00, each stored low byte first.
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x41, 0, 0x3D, 0xD8, 0x00, 0xDE}));
  EXPECT_EQ(platform::Utf16LeToWide(bytes.data(), bytes.size()), L"A\U0001F600");
  const uint8_t lone[] = {0x00, 0xD8, 0x41, 0x00, 0x42};  // lone surrogate, odd trailing byte
  // D800 is followed by 0041, which is no low surrogate, so it alone is replaced and the A
  // survives; the single byte 0x42 is half a unit and is dropped.
  EXPECT_EQ(platform::Utf16LeToWide(lone, sizeof lone), L"\uFFFDA");
}

TEST(TextCodecTest, AnsiCodePageIsTheMachines) {
  testing_support::TempMachine machine;
  EXPECT_EQ(platform::AnsiCodePage(), 936);
  // The literal is split because "\xC4a" would be read as one hex escape that swallows the letter.
  EXPECT_EQ(platform::WideToCodePage(L"\u4e2d\u6587a", 936),
            "\xD6\xD0\xCE\xC4"
            "a");
  EXPECT_EQ(platform::WideToCodePage(L"x\U0001F600y", 936), "x?y");
  EXPECT_EQ(platform::CodePageToWide("\xD6\xD0\xCE\xC4", 936), L"\u4e2d\u6587");
  EXPECT_EQ(platform::WideToCodePage(L"\u00e9", 1252), "\xE9");
  machine.WriteMachineJson({{"ansi_code_page", 1252}});
  EXPECT_EQ(platform::AnsiCodePage(), 1252);
}

}  // namespace
