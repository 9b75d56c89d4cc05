#include "platform/paths.h"

#include <gtest/gtest.h>

#include "support/temp_machine.h"

namespace {

using testing_support::TempMachine;

TEST(PathsTest, MapsWindowsPathsOntoDriveFolders) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto c = machine.root() / "drives" / "C";
  struct Case {
    const wchar_t* windows;
    std::filesystem::path native;
  } cases[] = {
      {L"C:\\a\\b", c / "a" / "b"},
      {L"c:/a/b", c / "a" / "b"},
      {L"C:\\a\\.\\b\\..\\c", c / "a" / "c"},
      {L"C:\\", c},
      {L"C:", c},
      {L"C:\\\\a\\\\", c / "a"},
      {L"C:\\Program Files\\Quorvel", c / "Program Files" / "Quorvel"},
  };
  for (const auto& k : cases) {
    auto native = platform::ToNative(k.windows);
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(*native, k.native);
  }
}

TEST(PathsTest, RefusesPathsThatAreNotOnAKnownDrive) {
  TempMachine machine(TempMachine::DefaultFacts());
  const wchar_t* bad[] = {
      L"C:\\..\\x",         // climbs above the drive
      L"C:\\a\\..\\..\\x",  // the same, less directly
      L"C:/../../etc/passwd",
      L"relative\\path",
      L"\\\\server\\share",
      L"C:drive-relative",
      L"Q:\\unknown-drive",
      L"",
      L"1:\\x",
  };
  for (const wchar_t* p : bad) {
    EXPECT_FALSE(platform::ToNative(p).has_value()) << std::string(p, p + wcslen(p));
  }
}

TEST(PathsTest, NativePathsMapBackOnlyWhenOnADrive) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_EQ(platform::FromNative(machine.root() / "drives" / "C" / "x" / "y.txt"), L"C:\\x\\y.txt");
  EXPECT_EQ(platform::FromNative(machine.root() / "drives" / "C"), L"C:\\");
  EXPECT_FALSE(platform::FromNative(machine.root() / "registry.db").has_value());
  EXPECT_FALSE(platform::FromNative("/etc/passwd").has_value());
}

TEST(PathsTest, DriveTableComesFromMachineJsonWithDriveCAlwaysPresent) {
  auto facts = TempMachine::DefaultFacts();
  facts["drives"] = {{{"letter", "d"},
                      {"type", "removable"},
                      {"fs", "FAT32"},
                      {"bus", "usb"},
                      {"free_bytes", 5000}}};
  TempMachine machine(facts);
  auto drives = platform::Drives();
  ASSERT_EQ(drives.size(), 2u);
  EXPECT_EQ(drives[0].letter, L'C');
  EXPECT_EQ(drives[1].letter, L'D');
  EXPECT_EQ(drives[1].type, platform::DriveType::kRemovable);
  EXPECT_EQ(platform::GetDriveFileSystem(L'D'), "FAT32");
  EXPECT_EQ(platform::GetDriveSpace(L'D')->free_to_caller, 5000u);
  EXPECT_EQ(*platform::ToNative(L"D:\\x"), machine.root() / "drives" / "D" / "x");
  EXPECT_FALSE(platform::FindDrive(L'E').has_value());
}

TEST(PathsTest, KnownFoldersAreCreatedUnderTheMachineRoot) {
  TempMachine machine(TempMachine::DefaultFacts());
  struct Case {
    platform::KnownFolder folder;
    const wchar_t* path;
  } cases[] = {
      {platform::KnownFolder::kProgramFiles, L"C:\\Program Files"},
      {platform::KnownFolder::kProfile, L"C:\\Users\\tester"},
      {platform::KnownFolder::kRoamingAppData, L"C:\\Users\\tester\\AppData\\Roaming"},
      {platform::KnownFolder::kLocalAppData, L"C:\\Users\\tester\\AppData\\Local"},
      {platform::KnownFolder::kTemp, L"C:\\Users\\tester\\AppData\\Local\\Temp\\"},
      {platform::KnownFolder::kDesktop, L"C:\\Users\\tester\\Desktop"},
      {platform::KnownFolder::kCommonPrograms,
       L"C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(platform::GetKnownFolder(k.folder), k.path);
    auto native = platform::ToNative(k.path);
    ASSERT_TRUE(native);
    EXPECT_TRUE(std::filesystem::is_directory(*native));
    EXPECT_EQ(native->string().rfind(machine.root().string(), 0), 0u);
  }
}

TEST(PathsTest, MachineJsonChangesAreSeenWithoutRestart) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_EQ(platform::UserName(), "tester");
  auto facts = TempMachine::DefaultFacts();
  facts["user"] = "другой";
  machine.WriteMachineJson(facts);
  EXPECT_EQ(platform::UserName(), "другой");
}

TEST(PathsTest, BrokenMachineJsonCountsAsAbsent) {
  TempMachine machine;
  testing_support::WriteFile(machine.root() / "machine.json", "{not json");
  EXPECT_EQ(platform::Machine()->ansi_code_page, 936);
  ASSERT_EQ(platform::Drives().size(), 1u);
  EXPECT_EQ(platform::Drives()[0].letter, L'C');
}

}  // namespace
