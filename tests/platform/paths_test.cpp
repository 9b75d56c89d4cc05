/*
 * Checks how Windows paths, drives, known folders and other machine facts become places and values
 * on the host. Each test builds a temporary machine whose root holds machine.json and the drive
 * folders, then queries the platform functions. Some rewrite machine.json midway, because facts
 * are read afresh without a restart. Facts that are absent or unusable fall back to defaults, and
 * one test also runs the machine tool as a separate process to compare its view.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/machine_fact.h"
#include "support/run_process.h"
#include "support/temp_machine.h"

namespace {

using testing_support::RunProcess;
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
  // Dots are resolved in the text alone: C:\a\.\b\..\c gives a/c although none of these folders
  // exist. Either slash works, repeated ones collapse, and a bare "C:" means the root of the
  // drive.
  for (const auto& k : cases) {
    auto native = platform::ToNative(k.windows);
    ASSERT_TRUE(native.has_value());
    EXPECT_EQ(*native, k.native);
  }
}

TEST(PathsTest, RefusesPathsThatAreNotOnAKnownDrive) {
  TempMachine machine(TempMachine::DefaultFacts());
  // "C:" alone is accepted elsewhere, but "C:drive-relative" has no separator after the colon,
  // which on Windows means a path relative to the drive's current folder. Q has the form of a
  // drive letter but is not in the drive table.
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
    // Narrowing each character for the message works because all these paths are ASCII.
    EXPECT_FALSE(platform::ToNative(p).has_value()) << std::string(p, p + wcslen(p));
  }
}

TEST(PathsTest, NativePathsMapBackOnlyWhenOnADrive) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_EQ(platform::FromNative(machine.root() / "drives" / "C" / "x" / "y.txt"), L"C:\\x\\y.txt");
  // The root of a drive keeps its backslash, since "C:" without it would mean the current folder
  // on that drive. The registry file lies in the machine root but on no drive, so it has no
  // Windows path.
  EXPECT_EQ(platform::FromNative(machine.root() / "drives" / "C"), L"C:\\");
  EXPECT_FALSE(platform::FromNative(machine.root() / "registry.db").has_value());
  EXPECT_FALSE(platform::FromNative("/etc/passwd").has_value());
}

TEST(PathsTest, DriveTableComesFromMachineJsonWithDriveCAlwaysPresent) {
  // The table lists only a lower-case "d", yet two drives are expected: C is added in front and
  // the letter is raised to D.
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
  // Mapping does not need the file to exist; only the drive has to be known.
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
    // This call must come before the directory check, as asking for a known folder is what creates
    // it. The temp folder is the one whose path ends in a backslash, and ToNative accepts it in
    // that form.
    EXPECT_EQ(platform::GetKnownFolder(k.folder), k.path);
    auto native = platform::ToNative(k.path);
    ASSERT_TRUE(native);
    EXPECT_TRUE(std::filesystem::is_directory(*native));
    // rfind starting at 0 can match only at the front, so a result of 0 means the path begins with
    // the machine root.
    EXPECT_EQ(native->string().rfind(machine.root().string(), 0), 0u);
  }
}

TEST(PathsTest, MachineJsonChangesAreSeenWithoutRestart) {
  TempMachine machine(TempMachine::DefaultFacts());
  EXPECT_EQ(platform::UserName(), "tester");
  auto facts = TempMachine::DefaultFacts();
  facts["user"] = "другой";
  // The file is replaced within the same process, so a value cached from the first UserName call
  // would show up here as "tester".
  machine.WriteMachineJson(facts);
  EXPECT_EQ(platform::UserName(), "другой");
}

TEST(PathsTest, BrokenMachineJsonCountsAsAbsent) {
  TempMachine machine;
  testing_support::WriteFile(machine.root() / "machine.json", "{not json");
  // 936 is what the code page reads when no usable fact is present, and drive C is supplied in the
  // same way.
  EXPECT_EQ(platform::Machine()->ansi_code_page, 936);
  ASSERT_EQ(platform::Drives().size(), 1u);
  EXPECT_EQ(platform::Drives()[0].letter, L'C');
}

// Numbers a field cannot hold, and fractions, leave the fact absent as a broken file does.
TEST(PathsTest, NumbersOutsideTheirFieldsRangeLeaveTheFactAbsent) {
  // 1e20 is above the 64-bit limit of about 1.8e19. The text "7" and the value true are not
  // converted to numbers.
  const nlohmann::json bad[] = {1e20, -1, 1.5, 1e300, -1e300, "7", true};
  for (const auto& value : bad) {
    SCOPED_TRACE(value.dump());
    auto facts = TempMachine::DefaultFacts();
    facts["ansi_code_page"] = value;
    facts["drives"] = {
        {{"letter", "C"}, {"disk", value}, {"free_bytes", value}, {"total_bytes", value}}};
    facts["services"] = {{"collector_port", value}};
    TempMachine machine(facts);
    const auto read = platform::Machine();
    EXPECT_EQ(read->ansi_code_page, 936);
    EXPECT_EQ(read->services.collector_port, 8081);
    ASSERT_EQ(read->drives.size(), 1u);
    // A field with a default takes it, here disk 0, while the byte counts stay empty so that
    // unknown can be told from zero.
    EXPECT_EQ(read->drives[0].disk, 0);
    EXPECT_FALSE(read->drives[0].free_bytes.has_value());
    EXPECT_FALSE(read->drives[0].total_bytes.has_value());
  }
  // The edges of each range are kept, a zero or too large port is not.
  auto facts = TempMachine::DefaultFacts();
  // These are the largest 32-bit signed and 64-bit unsigned values. 4.0 is written as a fraction
  // but is whole, so it is accepted as 4.
  facts["drives"] = {{{"letter", "C"},
                      {"disk", 2147483647},
                      {"free_bytes", 18446744073709551615ULL},
                      {"total_bytes", 4.0}}};
  facts["services"] = {{"collector_port", 65535}};
  TempMachine machine(facts);
  EXPECT_EQ(platform::Machine()->drives[0].disk, 2147483647);
  EXPECT_EQ(platform::Machine()->drives[0].free_bytes, 18446744073709551615ULL);
  EXPECT_EQ(platform::Machine()->drives[0].total_bytes, 4u);
  EXPECT_EQ(platform::Machine()->services.collector_port, 65535);
  // Both lie one step outside the valid ports 1 to 65535, so the default 8081 returns instead of
  // the 65535 set before.
  for (const int port : {0, 65536}) {
    facts["services"] = {{"collector_port", port}};
    machine.WriteMachineJson(facts);
    EXPECT_EQ(platform::Machine()->services.collector_port, 8081);
  }
}

// The probes read their facts through the same rule.
TEST(PathsTest, AProbeFactOutsideItsTypesRangeIsAbsent) {
  TempMachine machine(nlohmann::json{{"n", 7}});
  EXPECT_EQ(platform::FindMachineFact({"n"}).As<uint8_t>(), 7);
  for (const nlohmann::json& odd : {nlohmann::json(300), nlohmann::json(-1), nlohmann::json(1e20),
                                    nlohmann::json(2.5), nlohmann::json("7")}) {
    machine.WriteMachineJson({{"n", odd}});
    EXPECT_FALSE(platform::FindMachineFact({"n"}).As<uint8_t>().has_value()) << odd;
    // Only 300 splits the two types: it is over the 255 of a byte but fits 64 bits. The others
    // fail for both, being negative, too large, fractional or text.
    EXPECT_EQ(platform::FindMachineFact({"n"}).As<uint64_t>().has_value(), odd == 300) << odd;
  }
}

// A drive "path" must be absolute; looking at a drive placed elsewhere never makes folders there.
TEST(PathsTest, DrivePathsAreAbsoluteAndQueriesCreateNothingThere) {
  auto facts = TempMachine::DefaultFacts();
  // The machine starts without these facts because the path for drive C needs its scratch folder,
  // which is known only once it exists.
  TempMachine machine;
  const auto outside = machine.scratch() / "elsewhere";
  facts["drives"] = {{{"letter", "C"}, {"path", outside.string()}},
                     {{"letter", "D"}, {"path", "relative/D"}}};
  machine.WriteMachineJson(facts);
  // The tool runs in the scratch folder, so a relative drive folder would appear there.
  const auto work = machine.scratch() / "work";
  std::filesystem::create_directories(work);
  // The working folder belongs to the whole process. It is restored before the first ASSERT, which
  // could leave the test early and strand later tests in a deleted folder.
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(work);
  const auto d = platform::ToNative(L"D:\\x");
  const auto tool_d = RunProcess({TOLVANE_MACHINE_TOOL, "path", "D:\\x"});
  const auto tool_c = RunProcess({TOLVANE_MACHINE_TOOL, "path", "C:\\Program Files"});
  const auto drives = RunProcess({TOLVANE_MACHINE_TOOL, "drives"});
  // The results do not matter here; these calls are made to see that they leave the outside folder
  // uncreated.
  platform::GetKnownFolder(platform::KnownFolder::kProgramFiles);
  platform::GetKnownFolder(platform::KnownFolder::kTemp);
  platform::GetDriveSpace(L'C');
  std::filesystem::current_path(old_cwd);

  ASSERT_TRUE(d);
  // The relative "path" is ignored, so D falls back to its usual folder under the machine root.
  EXPECT_EQ(*d, machine.root() / "drives" / "D" / "x");
  EXPECT_EQ(tool_d.output, (machine.root() / "drives" / "D" / "x").string() + "\n");
  EXPECT_EQ(tool_c.output, (outside / "Program Files").string() + "\n");
  EXPECT_EQ(drives.exit_code, 0);
  // Had "relative/D" been used by this process or by the tool, a folder made for it would be found
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(work));
  EXPECT_FALSE(std::filesystem::exists(outside));
}

// A link inside a drive that leads out of it makes the path refused; one that stays is followed.
TEST(PathsTest, PathsThatLeaveTheirDriveThroughALinkAreRefused) {
  TempMachine machine(TempMachine::DefaultFacts());
  const auto c = machine.root() / "drives" / "C";
  const auto outside = machine.scratch() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directories(c / "inside");
  std::filesystem::create_directory_symlink(outside, c / "out");
  std::filesystem::create_directory_symlink("../../..", c / "inside" / "up");
  // The target does not exist, so a plain existence check would miss this link, yet a write
  // through it would create a file outside the drive.
  std::filesystem::create_symlink(outside / "missing.log", c / "dangling.log");
  std::filesystem::create_directory_symlink(c / "inside", c / "in");
  // This link points at itself and can never be resolved, which has to end in a refusal and not in
  // endless following.
  std::filesystem::create_symlink("loop", c / "loop");

  for (const wchar_t* refused : {L"C:\\out", L"C:\\out\\x.log", L"C:\\inside\\up\\registry.db",
                                 L"C:\\dangling.log", L"C:\\loop\\x"}) {
    EXPECT_FALSE(platform::ToNative(refused).has_value())
        << std::string(refused, refused + wcslen(refused));
  }
  // The result keeps the link's own name and is not rewritten to "inside". The parts after the
  // link may be missing, so new files can be created there.
  EXPECT_EQ(platform::ToNative(L"C:\\in\\new\\x.log"), c / "in" / "new" / "x.log");
  EXPECT_EQ(platform::ToNative(L"C:\\inside\\x"), c / "inside" / "x");
}

}  // namespace
