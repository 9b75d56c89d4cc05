/*
 * Tests the Reg helpers against the lower-level store in platform::registry: which stored values
 * they accept, which bytes they write, and how a tree delete ends. Each test creates a TempMachine
 * before any registry call, because the store is a file under that machine's root. Raw goes below
 * the helpers to plant values they would not write themselves, and QueryValue, OpenKey and
 * EnumValue inspect the results at the same level. The last test goes lower still and inserts rows
 * with SQL.
 */
#include "base/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/text_codec.h"
#include "platform/win_error.h"
#include "support/temp_machine.h"

namespace base {

namespace {

namespace reg = platform::registry;
using testing_support::TempMachine;

constexpr const wchar_t* kKey = L"SOFTWARE\\Quorvel\\Tolvane";

// Stores the bytes exactly as given, with any type. A failed ASSERT here returns only from Raw, so
// the calling test carries on.
void Raw(HKEY hive, const std::wstring& key, const std::wstring& name, uint32_t type,
         std::vector<uint8_t> data) {
  ASSERT_EQ(reg::CreateKey(hive, key), 0u);
  ASSERT_EQ(reg::SetValue(hive, key, name, type, data.data(), data.size()), 0u);
}

// The terminator is one UTF-16 unit, hence two zero bytes. Leaving it out lets a test build a
// string value that does not end in NUL.
std::vector<uint8_t> Utf16(const std::wstring& s, bool nul) {
  auto b = platform::WideToUtf16Le(s);
  if (nul) b.insert(b.end(), {0, 0});
  return b;
}

TEST(RegistryTest, StringReadsGiveTheDefaultOnEveryOddValue) {
  TempMachine machine(TempMachine::DefaultFacts());
  // A value is accepted only if it has a string type, an even number of bytes and a closing NUL
  // unit; otherwise the default is returned. "odd" fails with 3 bytes and "no_nul" for want of a
  // terminator, while "only_nul" is a valid empty string and gives "", not the default. Accepted
  // text ends at its first NUL, so "ab\0cd" reads as "ab".
  struct Case {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    std::wstring expected;
  } cases[] = {
      {L"plain", reg::kRegSz, Utf16(L"C:\\x", true), L"C:\\x"},
      {L"expand", reg::kRegExpandSz, Utf16(L"%TEMP%", true), L"%TEMP%"},  // not expanded
      {L"no_nul", reg::kRegSz, Utf16(L"abc", false), L"default"},
      {L"odd", reg::kRegSz, {'a', 0, 0}, L"default"},
      {L"one_byte", reg::kRegSz, {0}, L"default"},
      {L"only_nul", reg::kRegSz, {0, 0}, L""},
      {L"inner_nul", reg::kRegSz, Utf16(std::wstring(L"ab\0cd", 5), true), L"ab"},
      {L"dword", reg::kRegDword, {1, 0, 0, 0}, L"default"},
      {L"binary", reg::kRegBinary, Utf16(L"x", true), L"default"},
  };
  for (const auto& k : cases) Raw(HKEY_LOCAL_MACHINE, kKey, k.name, k.type, k.data);
  for (const auto& k : cases)
    EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, k.name, L"default"), k.expected) << k.name;
  // Two ways of being absent: a missing name in an existing key, and an existing name looked up in
  // a missing key.
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, kKey, L"missing", L"default"), L"default");
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Missing", L"plain", L"default"),
            L"default");
}

TEST(RegistryTest, QwordReadsAcceptOnlyQwordsOfAtMostEightBytes) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Bytes are little-endian and a short value is filled up with zeros: {5, 1} is 5 + 1 * 256 =
  // 0x105. Nine bytes are refused, not cut down to eight. The default 77 matches none of the
  // stored numbers, so a fallback cannot be mistaken for a read.
  struct Case {
    const wchar_t* name;
    uint32_t type;
    std::vector<uint8_t> data;
    uint64_t expected;
  } cases[] = {
      {L"q", reg::kRegQword, {1, 2, 0, 0, 0, 0, 0, 0x80}, 0x8000000000000201ull},
      {L"short", reg::kRegQword, {5, 1}, 0x105},
      {L"long", reg::kRegQword, std::vector<uint8_t>(9, 1), 77},
      {L"dword", reg::kRegDword, {1, 0, 0, 0}, 77},
      {L"text", reg::kRegSz, Utf16(L"1", true), 77},
  };
  for (const auto& k : cases) Raw(HKEY_CURRENT_USER, kKey, k.name, k.type, k.data);
  for (const auto& k : cases)
    EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, kKey, k.name, 77), k.expected) << k.name;
  // This q holds zero, so its presence cannot be judged by a non-zero number. The DWORD d exists
  // too, but has the wrong type to count.
  Raw(HKEY_LOCAL_MACHINE, kKey, L"q", reg::kRegQword, std::vector<uint8_t>(8, 0));
  Raw(HKEY_LOCAL_MACHINE, kKey, L"d", reg::kRegDword, {1, 0, 0, 0});
  EXPECT_TRUE(RegHasQwordValue(kKey, L"q"));
  EXPECT_FALSE(RegHasQwordValue(kKey, L"d"));
  EXPECT_FALSE(RegHasQwordValue(kKey, L"missing"));
}

TEST(RegistryTest, WritesCreateTheWholePathAndStoreWindowsBytes) {
  TempMachine machine(TempMachine::DefaultFacts());
  // The explicit length 3 carries the embedded NUL into the call. What is stored is "x" and its
  // terminator, four bytes, and the "y" is lost. None of the keys A, B and C existed before.
  ASSERT_TRUE(
      RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B\\C", L"s", std::wstring(L"x\0y", 3)));
  reg::Value v;
  ASSERT_EQ(reg::QueryValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\A\\B\\C", L"s", &v), 0u);
  EXPECT_EQ(v.type, reg::kRegSz);
  EXPECT_EQ(v.data, Utf16(L"x", true));  // up to the first NUL, plus the NUL

  // Eight bytes of 0xFF show that the number is stored at full width, with nothing cut off.
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, L"Software\\Q", L"n", static_cast<uint64_t>(-1)));
  ASSERT_EQ(reg::QueryValue(HKEY_CURRENT_USER, L"Software\\Q", L"n", &v), 0u);
  EXPECT_EQ(v.type, reg::kRegQword);
  EXPECT_EQ(v.data, std::vector<uint8_t>(8, 0xFF));

  // Empty name and text only make sure the key exists.
  EXPECT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only\\Key", L"", L""));
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only\\Key", false), 0u);
  // No more items at index 0 means the key holds no value at all, not even an unnamed empty one.
  EXPECT_EQ(reg::EnumValue(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only\\Key", 0, nullptr, nullptr),
            platform::kErrorNoMoreItems);
  // A named value with empty text is written as the empty string.
  EXPECT_TRUE(RegWriteString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only\\Key", L"e", L""));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Only\\Key", L"e", L"default"), L"");
}

TEST(RegistryTest, RefusedWritesReturnFalse) {
  auto facts = TempMachine::DefaultFacts();
  // Only the machine hive is read-only. The user-hive write at the end has to succeed, which shows
  // that the refusal goes by hive.
  facts["registry_readonly"] = {"HKLM"};
  TempMachine machine(facts);
  EXPECT_FALSE(RegWriteString(HKEY_LOCAL_MACHINE, kKey, L"InstallPath", L"C:\\x"));
  EXPECT_FALSE(RegWriteQword(HKEY_LOCAL_MACHINE, kKey, L"ChannelId", 1));
  EXPECT_TRUE(RegWriteQword(HKEY_CURRENT_USER, kKey, L"ChannelId", 1));
}

TEST(RegistryTest, DeleteTreeRemovesNestedKeysAndRefusesTheHive) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Writing a value creates the keys on the way, so the tree has branches of different depth.
  // "Other" shares the parent Quorvel with the deleted key and must survive.
  for (const wchar_t* k :
       {L"SOFTWARE\\Quorvel\\Tolvane\\a\\b\\c", L"SOFTWARE\\Quorvel\\Tolvane\\a\\d",
        L"SOFTWARE\\Quorvel\\Tolvane\\e", L"SOFTWARE\\Quorvel\\Other"}) {
    ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, k, L"v", 1));
  }
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, kKey));
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, kKey, false), platform::kErrorFileNotFound);
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Other", L"v", 0), 1u);

  // Deleting a key that never existed is a success, so a caller may repeat the delete.
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Never\\Was"));
  // An empty path, one backslash and two backslashes name no key below the hive. Accepting one of
  // them would mean deleting everything in the hive.
  for (const wchar_t* hive_itself : {L"", L"\\", L"\\\\"}) {
    EXPECT_FALSE(RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, hive_itself));
  }
  EXPECT_EQ(RegReadQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Quorvel\\Other", L"v", 0), 1u);
}

TEST(RegistryTest, DeleteTreeRemovesKeysWithNonAsciiNames) {
  TempMachine machine(TempMachine::DefaultFacts());
  // Characters outside ASCII appear in the starting key and again in a key two levels below it, so
  // the walk has to handle them both as its input and as names it finds.
  const std::wstring key = L"Software\\Quorvel\\\u4e2d\u6587";
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, key + L"\\child\\\u00e9", L"v", 1));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, key + L"\\other", L"v", 1));
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, key));
  EXPECT_EQ(reg::OpenKey(HKEY_CURRENT_USER, key, false), platform::kErrorFileNotFound);
}

TEST(RegistryTest, DeleteTreeReportsARefusedKey) {
  auto facts = TempMachine::DefaultFacts();
  TempMachine machine(facts);
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, L"Software\\T\\locked\\x", L"v", 1));
  ASSERT_TRUE(RegWriteQword(HKEY_CURRENT_USER, L"Software\\T\\free", L"v", 1));
  // The lock is added only after both keys are written, because the setup writes would otherwise
  // be refused.
  facts["registry_readonly"] = {"HKCU\\Software\\T\\locked"};
  machine.WriteMachineJson(facts);
  // One refused key makes the whole call report false. The lock on "locked" also covers its child
  // x, whose value is still readable afterwards.
  EXPECT_FALSE(RegDeleteTreeRecursive(HKEY_CURRENT_USER, L"Software\\T"));
  EXPECT_EQ(RegReadQword(HKEY_CURRENT_USER, L"Software\\T\\locked\\x", L"v", 0), 1u);
}

// Rows another program wrote into the shared store: a child whose name is not valid text, and a
// row naming the key with a trailing separator. The walk ends either way.
TEST(RegistryTest, DeleteTreeEndsOnRowsTheApiNeverWrites) {
  TempMachine machine(TempMachine::DefaultFacts());
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Odd\\Named\\x", L"v", 1));
  ASSERT_TRUE(RegWriteQword(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Alias\\x", L"v", 1));
  sqlite3* db = nullptr;
  // Opens the store's file directly, since these rows have to be inserted without going through
  // the registry calls. The byte 0xFF never occurs in valid UTF-8.
  ASSERT_EQ(sqlite3_open((machine.root() / "registry.db").c_str(), &db), SQLITE_OK);
  // "SOFTWARE\Odd\Named\" 0xFF "x", and "SOFTWARE\Alias\".
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO keys VALUES"
                         " ('HKLM', CAST(X'534F4654574152455C4F64645C4E616D65645CFF78' AS TEXT)),"
                         " ('HKLM', 'SOFTWARE\\Alias\\')",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  // The child with the invalid name makes the call report failure, but its well-formed sibling x
  // is still removed: one bad row does not stop the rest of the walk.
  EXPECT_FALSE(RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Odd"));
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Odd\\Named\\x", false),
            platform::kErrorFileNotFound);
  // The row with the trailing separator is no obstacle to success here, and the key itself is gone
  // afterwards.
  EXPECT_TRUE(RegDeleteTreeRecursive(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Alias"));
  EXPECT_EQ(reg::OpenKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Alias", false),
            platform::kErrorFileNotFound);
}

}  // namespace

}  // namespace base
