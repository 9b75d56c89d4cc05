/*
 * Checks UTF-8 validation and conversion, the making of folders, INI reading and writing, and a
 * store that caches INI values. The tests that touch files build a TempMachine and see each file
 * from two sides: the code under test gets a path such as C:\cfg.ini, while the test uses
 * drives/C/cfg.ini under the machine's root. Several tests are one sequence on a single file, so a
 * step relies on the contents left by the steps before it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/paths.h"
#include "platform/profile_ini.h"
#include "support/temp_machine.h"
#include "test_bytes.h"
#include "zorvic/zorvic_utils.h"

namespace Zorvic {
namespace {

using testing_support::ReadFile;
using testing_support::TempMachine;
using testing_support::WriteFile;
using zorvic_test::Hex;

// Uses lstat, so a symbolic link is described itself and not its target.
struct stat ReadLink(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(Utf8Test, WellFormedSequencesPassAndEveryOtherFormIsRefused) {
  // The edges of what is allowed: F4 8F BF BF is U+10FFFF, the last code point, and ED 9F BF
  // (U+D7FF) and EE 80 80 (U+E000) lie on either side of the surrogates. A zero byte counts as
  // text.
  const char* valid[] = {"",         "41 42",    "C3 A9", "E4 B8 AD", "F0 9F 98 80", "F4 8F BF BF",
                         "ED 9F BF", "EE 80 80", "00"};
  // C0 80, C1 BF, E0 9F BF and F0 80 80 80 are longer than their code point needs, ED A0 80 is the
  // surrogate U+D800 and F4 90 80 80 would be U+110000. The rest are a lone continuation byte,
  // lead bytes that cannot occur, and sequences cut short.
  const char* invalid[] = {"C0 80",       "C1 BF",       "ED A0 80", "F4 90 80 80", "80",   "E4 B8",
                           "F0 80 80 80", "F5 80 80 80", "FF",       "E0 9F BF",    "41 C3"};
  for (const char* v : valid) EXPECT_TRUE(Utf8String::IsValid(Hex(v))) << v;
  for (const char* v : invalid) EXPECT_FALSE(Utf8String::IsValid(Hex(v))) << v;

  // Ten bytes in sequences of one, two, three and four make four code points.
  EXPECT_EQ(Utf8String::CodePointCount(Hex("41 C3 A9 E4 B8 AD F0 9F 98 80")), 4);
  Utf8String text;
  text.Assign("ok");
  // A refused Assign has to throw and leave the earlier text alone, which the check after the
  // catch block confirms.
  try {
    text.Assign(Hex("80"));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Invalid UTF-8 string\n");
  }
  EXPECT_EQ(text.str(), "ok");
}

TEST(Utf8Test, TextThatIsNotUtf8IsReadInTheAnsiCodePage) {
  // The expected bytes below hold for code page 936, so the machine is given it: there D5 C5 is
  // U+5F20, in UTF-8 E5 BC A0.
  TempMachine machine(nlohmann::json{{"ansi_code_page", 936}});
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {Hex("E5 BC A0"), Hex("E5 BC A0")},                // UTF-8 stays
      {Hex("D5 C5 C8 FD"), "\xE5\xBC\xA0\xE4\xB8\x89"},  // code page 936
      {Hex("D5 C5 00 C8 FD FF"), "\xE5\xBC\xA0"},        // cut at the zero byte
      {Hex("00 FF"), "Invalid UTF-8 String"},            // nothing before the zero
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EnsureUtf8(c.in), c.out) << zorvic_test::ToHex(c.in);

  Params merged{{"keep", "1"}, {"over", "old"}};
  // With true, values are converted as they are merged: "over" is replaced, "raw" is added and
  // "keep" stays. With false the two bytes D5 C5 arrive unchanged.
  MergeParams(merged, {{"over", Hex("D5 C5")}, {"raw", Hex("D5 C5")}}, true);
  EXPECT_EQ(merged, (Params{{"keep", "1"}, {"over", "\xE5\xBC\xA0"}, {"raw", "\xE5\xBC\xA0"}}));
  MergeParams(merged, {{"raw", Hex("D5 C5")}}, false);
  EXPECT_EQ(merged["raw"], Hex("D5 C5"));
}

TEST(FolderTest, TreesAreMadeOnDrivePathsOnly) {
  TempMachine machine;
  EXPECT_EQ(NormalizeBackslashes(L"C://a\\\\\\b/"), L"C:\\a\\b\\");
  EXPECT_EQ(AppendBackslash(L"C:\\a"), L"C:\\a\\");
  EXPECT_EQ(AppendBackslash(L"C:\\a\\"), L"C:\\a\\");

  EXPECT_FALSE(CreateDirectoryTree(L""));
  EXPECT_FALSE(CreateDirectoryTree(L"C:"));
  EXPECT_FALSE(CreateDirectoryTree(L"\\x"));
  EXPECT_TRUE(CreateDirectoryTree(L"C:/one//two\\three"));
  EXPECT_TRUE(std::filesystem::is_directory(machine.root() / "drives/C/one/two/three"));
  EXPECT_TRUE(CreateDirectoryTree(L"C:\\one\\two"));  // there already
  // The last part is taken as a file name, so only p and q are made.
  EXPECT_TRUE(CreateParentDirectory(L"C:\\p\\q\\file.ini"));
  EXPECT_TRUE(std::filesystem::is_directory(machine.root() / "drives/C/p/q"));
  EXPECT_FALSE(std::filesystem::exists(machine.root() / "drives/C/p/q/file.ini"));

  WriteFile(machine.root() / "drives/C/blocked", "a file");
  EXPECT_FALSE(CreateDirectoryTree(L"C:\\blocked\\below"));
}

TEST(ProfileIniTest, SectionsAndKeysCompareWithoutCaseAndWritesKeepTheRest) {
  TempMachine machine;
  const std::wstring file = L"C:\\cfg.ini";
  // Both sections hold logid, so a lookup that ignored the section would give 5 instead of 41.
  WriteFile(machine.root() / "drives/C/cfg.ini",
            "; a comment\n[Other]\nlogid=5\n[App.exe]\n  LogId = 41  \nname=\"quoted\"\n");
  EXPECT_EQ(platform::GetPrivateProfileString(L"app.EXE", L"logid", L"d", 259, file), L"41");
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"name", L"d", 259, file), L"quoted");
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"missing", L"d", 259, file), L"d");
  // The size counts the terminating zero: 2 leaves room for one character, so 41 is cut to 4.
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"logid", L"", 2, file), L"4");

  // A key that exists is rewritten on its own line, a new key goes to the end of its section, and
  // a new section to the end of the file. The rewritten line takes the caller's spelling and loses
  // its blanks.
  EXPECT_TRUE(platform::WritePrivateProfileString(L"APP.exe", L"logid", L"42", file));
  EXPECT_TRUE(platform::WritePrivateProfileString(L"App.exe", L"new", L"x", file));
  EXPECT_TRUE(platform::WritePrivateProfileString(L"seq_time", L"timestamp", L"7", file));
  EXPECT_EQ(ReadFile(machine.root() / "drives/C/cfg.ini"),
            "; a comment\n[Other]\nlogid=5\n[App.exe]\nlogid=42\nname=\"quoted\"\nnew=x\n"
            "[seq_time]\ntimestamp=7\n");
  EXPECT_EQ(std::filesystem::status(machine.root() / "drives/C/cfg.ini").permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(platform::WritePrivateProfileString(L"s", L"k", L"v", L"relative.ini"));
}

TEST(ProfileIniTest, AWriterEditsItsOpenFileInPlaceAndFollowsAReplacedOne) {
  TempMachine machine;
  const std::wstring file = L"C:\\counters.ini";
  const auto native = machine.root() / "drives/C/counters.ini";
  WriteFile(native, "[Other.exe]\nlogid=5\n[App.exe]\nlogid=99\n");
  // An unchanged inode number shows a write in place, a different one a replaced file.
  const auto inode = [&] { return ReadLink(native).st_ino; };
  const auto first = inode();

  platform::ProfileWriter writer(file);
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"100"));
  EXPECT_EQ(ReadFile(native), "[Other.exe]\nlogid=5\n[App.exe]\nlogid=100\n");
  EXPECT_EQ(inode(), first);  // the same file, written in place

  // A shorter text leaves empty lines where the longer one ended, never a cut line.
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"7"));
  // 7 is two bytes shorter than 100, so two extra line ends keep the file at its 40 bytes.
  EXPECT_EQ(ReadFile(native), "[Other.exe]\nlogid=5\n[App.exe]\nlogid=7\n\n\n");
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"logid", L"", 259, file), L"7");
  ASSERT_TRUE(writer.Write(L"seq_time", L"timestamp", L"1"));
  EXPECT_EQ(platform::GetPrivateProfileString(L"seq_time", L"timestamp", L"", 259, file), L"1");
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"logid", L"", 259, file), L"7");

  // Another writer replaces the file: the next write goes to the new one and keeps its values.
  ASSERT_TRUE(platform::WritePrivateProfileString(L"Other.exe", L"logid", L"6", file));
  ASSERT_NE(inode(), first);
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"8"));
  // The 6 came from the other writer; a 5 would mean that this writer had put back its old text.
  EXPECT_EQ(platform::GetPrivateProfileString(L"Other.exe", L"logid", L"", 259, file), L"6");
  EXPECT_EQ(platform::GetPrivateProfileString(L"App.exe", L"logid", L"", 259, file), L"8");

  // A removed file is made again, owner-only.
  std::filesystem::remove(native);
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"9"));
  EXPECT_EQ(ReadFile(native), "[App.exe]\nlogid=9\n");
  EXPECT_EQ(std::filesystem::status(native).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A file larger than a page is replaced whole rather than rewritten in place.
  const std::string big = "[Big]\nfill=" + std::string(5000, 'x') + "\n";
  WriteFile(native, big);
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"10"));
  EXPECT_EQ(ReadFile(native), big + "[App.exe]\nlogid=10\n");
  ASSERT_TRUE(writer.Write(L"App.exe", L"logid", L"11"));
  EXPECT_EQ(ReadFile(native), big + "[App.exe]\nlogid=11\n");
}

TEST(ProfileIniTest, AWriterRefusesASymbolicLinkAndPathsOutsideTheMachine) {
  TempMachine machine;
  const auto native = machine.root() / "drives/C/counters.ini";
  WriteFile(machine.root() / "target.ini", "[s]\nk=1\n");
  std::filesystem::create_directories(native.parent_path());
  std::filesystem::create_symlink(machine.root() / "target.ini", native);
  platform::ProfileWriter linked(L"C:\\counters.ini");
  // The write is refused, not sent through the link: the target keeps k=1.
  EXPECT_FALSE(linked.Write(L"s", L"k", L"2"));
  EXPECT_EQ(ReadFile(machine.root() / "target.ini"), "[s]\nk=1\n");

  platform::ProfileWriter relative(L"relative.ini");
  EXPECT_FALSE(relative.Write(L"s", L"k", L"v"));
}

TEST(IniStoreTest, AValueIsReadFromItsFileOnceAndOnlyWritesReachTheFile) {
  TempMachine machine;
  const std::wstring file = L"C:\\counters.ini";
  const auto native = machine.root() / "drives/C/counters.ini";
  WriteFile(native, "[s]\nread=1\nwritten=1\n");
  IniStore& ini = IniStore::Instance();
  EXPECT_EQ(ini.Read(file, L"s", L"read", L""), L"1");
  EXPECT_EQ(ini.Read(file, L"s", L"written", L""), L"1");
  // The default is handed out but not written to the file, as the check after the flush shows.
  EXPECT_EQ(ini.Read(file, L"s", L"missing", L"dflt"), L"dflt");

  // Another program changes the file: this process keeps its cached values ...
  WriteFile(native, "[s]\nread=2\nwritten=2\n");
  EXPECT_EQ(ini.Read(file, L"s", L"read", L""), L"1");
  // ... and a flush writes back only what this process stored, so the other program's newer
  // value of "read" survives.
  ini.Store(file, L"s", L"written", L"3");
  ini.Flush();
  // The cached 1 of "read" was not stored by this process, so the flush leaves the file's 2, while
  // 3 replaces the 2 of "written".
  EXPECT_EQ(platform::GetPrivateProfileString(L"s", L"read", L"", 259, file), L"2");
  EXPECT_EQ(platform::GetPrivateProfileString(L"s", L"written", L"", 259, file), L"3");
  EXPECT_EQ(platform::GetPrivateProfileString(L"s", L"missing", L"none", 259, file), L"none");

  // A cache without a file counts alone.
  ini.Store(L"", L"s", L"k", L"v");
  ini.Flush();
  EXPECT_EQ(ini.Read(L"", L"s", L"k", L""), L"v");
}

}  // namespace
}  // namespace Zorvic
