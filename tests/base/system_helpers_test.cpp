/*
 * Checks the small system helpers of base, for which TempMachine supplies the machine facts and a
 * folder tree where drive C lies under drives/C. A test that needs such a machine makes its own
 * before it calls a helper. Several tests then look through the platform layer or the file system
 * as well, since a return value alone would not show what was created or left alone.
 */
#include "base/system_helpers.h"

#include <gtest/gtest.h>

#include <regex>

#include "base/clipboard.h"
#include "base/duration_mark.h"
#include "base/product_paths.h"
#include "base/registry.h"
#include "platform/paths.h"
#include "platform/win_error.h"
#include "support/temp_machine.h"

namespace base {

namespace {

using testing_support::TempMachine;

TEST(SystemHelpersTest, UrlEncodeKeepsUnreservedBytesOnly) {
  EXPECT_EQ(UrlEncode("a b&c=\xC3\xA9"), "a%20b%26c%3D%C3%A9");
  EXPECT_EQ(UrlEncode("-._~AZaz09"), "-._~AZaz09");
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode(std::string("\0/", 2)), "%00%2F");
}

TEST(SystemHelpersTest, GuidTextIsThirtySixUpperCaseCharacters) {
  TempMachine machine;
  const std::string guid = NewGuidString();
  // The 4 that opens the third group and the 8, 9, A or B that opens the fourth are the version
  // and variant marks of a random GUID.
  EXPECT_TRUE(std::regex_match(
      guid, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << guid;
  EXPECT_NE(NewGuidString(), guid);
}

TEST(SystemHelpersTest, WindowsSevenAndElevationComeFromTheMachine) {
  auto facts = TempMachine::DefaultFacts();
  TempMachine machine(facts);
  EXPECT_FALSE(IsWindows7());
  EXPECT_TRUE(IsProcessElevated());
  facts["os_version"] = "6.1.7601";
  facts["elevated"] = false;
  // Rewrites the facts under a live machine; an answer cached by the first two calls would fail
  // the checks below.
  machine.WriteMachineJson(facts);
  EXPECT_TRUE(IsWindows7());
  EXPECT_FALSE(IsProcessElevated());
}

TEST(SystemHelpersTest, ModuleNameIsTheExecutablesFileName) {
  EXPECT_EQ(GetCurrentModuleName(), L"base_tests");
}

TEST(SystemHelpersTest, EnsureDirectoryCreatesParentsAndAcceptsAnExistingFile) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_TRUE(EnsureDirectory(L"C:\\a\\b\\c"));
  EXPECT_TRUE(std::filesystem::is_directory(machine.root() / "drives/C/a/b/c"));
  testing_support::WriteFile(machine.root() / "drives/C/file", "x");
  // True means only that the path exists: a regular file is accepted and left as a file, yet
  // nothing can be made below it.
  EXPECT_TRUE(EnsureDirectory(L"C:\\file"));
  EXPECT_TRUE(std::filesystem::is_regular_file(machine.root() / "drives/C/file"));
  EXPECT_FALSE(EnsureDirectory(L"C:\\file\\below"));
  // Taken literally, the .. would leave drives/C and create drives/outside, which the next check
  // rules out.
  EXPECT_FALSE(EnsureDirectory(L"C:\\..\\outside"));
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drives/outside"));
}

TEST(SystemHelpersTest, FolderLookupsGiveKnownFoldersAndNothingForUnknownIds) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_EQ(GetFolderPath(CSIDL_PROGRAM_FILES), L"C:\\Program Files");
  EXPECT_EQ(GetFolderPath(CSIDL_APPDATA), L"C:\\Users\\tester\\AppData\\Roaming");
  EXPECT_FALSE(GetFolderPath(0x7777).has_value());
}

TEST(SystemHelpersTest, VtServiceRemovalNeedsTheService) {
  TempMachine machine;
  EXPECT_FALSE(RemoveVtService());
  ASSERT_TRUE(platform::CreateService("GET_VT", "C:\\cpuinfo_signed.sys"));
  EXPECT_TRUE(RemoveVtService());
  EXPECT_FALSE(platform::ServiceExists("GET_VT"));
}

TEST(SystemHelpersTest, DurationMarksGoToTheUserHiveUnlessUnnamed) {
  TempMachine machine(TempMachine::DefaultFacts());
  ProductPaths::Instance().Init(L"Tolvane");
  // An empty name makes Mark return true without creating the key, and the time is then read from
  // the object; a named mark stores it and gives 0 from time().
  DurationMark unnamed(L"");
  EXPECT_TRUE(unnamed.Mark());
  EXPECT_GT(unnamed.time(), 0);
  EXPECT_EQ(platform::registry::OpenKey(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvel\\Tolvane\\Duration",
                                        false),
            platform::kErrorFileNotFound);

  DurationMark mark(L"FetchOpenglInfo");
  EXPECT_EQ(mark.registry_path(), L"SOFTWARE\\Quorvel\\Tolvane\\Duration");
  ASSERT_TRUE(mark.Mark());
  EXPECT_EQ(mark.time(), 0);
  EXPECT_GT(RegReadQword(HKEY_CURRENT_USER, mark.registry_path(), L"FetchOpenglInfo", 0),
            1600000000000u);
}

TEST(SystemHelpersTest, ClipboardCopyThrowsWhenTheClipboardIsTaken) {
  TempMachine machine;
  base::clipboard::CopyText("first");
  EXPECT_EQ(platform::Clipboard::ReadText(), "first");
  // Keeps the clipboard open until the test ends, so the second copy cannot open it and the old
  // text must survive.
  platform::Clipboard holder;
  ASSERT_TRUE(holder.Open());
  try {
    base::clipboard::CopyText("second");
    FAIL() << "expected an exception";
  } catch (const base::clipboard::ClipboardException& e) {
    EXPECT_STREQ(e.what(), "OpenClipboard fail");
    EXPECT_NE(e.error_code(), 0);
  }
  EXPECT_EQ(platform::Clipboard::ReadText(), "first");
}

}  // namespace

}  // namespace base
