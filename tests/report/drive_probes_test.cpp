/*
 * Checks the probes that choose and classify drives, using made-up drives. Drive() and Machine()
 * build the JSON, TempMachine puts it in place for one case, and the probe then answers from it.
 * Choosing a solid-state drive takes two steps: EnumerateDrives() builds a DriveMap and
 * FindLargestSsdDrive() picks from it. The image drive tests go through the registry instead,
 * where the install path is read and the verdict is stored.
 */
#include "report/drive_probes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/product_paths.h"
#include "base/registry.h"
#include "support/temp_machine.h"

namespace report {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

constexpr uint64_t kGiB = 1ULL << 30;
const std::wstring kProductKey = L"SOFTWARE\\Quorvel\\Tolvane";

// Describes a fixed, rotating SATA drive on disk 0. The entries of extra are copied last and so
// replace the defaults: {{"bus", "usb"}} turns "sata" into "usb" and leaves the rest alone.
json Drive(const char* letter, const char* fs, uint64_t free_gib, json extra = json::object()) {
  json d = {{"letter", letter},
            {"type", "fixed"},
            {"fs", fs},
            {"bus", "sata"},
            {"ssd", false},
            {"disk", 0},
            {"free_bytes", free_gib * kGiB}};
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

json Machine(std::vector<json> drives) { return {{"user", "tester"}, {"drives", drives}}; }

TEST(DriveProbesTest, BestInstallDrive) {
  const struct {
    const char* what;
    std::vector<json> drives;
    wchar_t letter;
    // When nothing qualifies the result is still letter C, but with 0 bytes free, so only the free
    // space tells that case from a real choice.
    uint64_t free_gib;
  } cases[] = {
      {"equal free space: the later letter",
       {Drive("C", "NTFS", 100), Drive("D", "NTFS", 100)},
       L'D',
       100},
      {"more free space wins", {Drive("C", "NTFS", 100), Drive("D", "ReFS", 60)}, L'C', 100},
      {"read-only is passed over",
       {Drive("C", "NTFS", 10), Drive("D", "NTFS", 100, {{"readonly", true}})},
       L'C',
       10},
      {"FAT32 is passed over", {Drive("C", "NTFS", 10), Drive("D", "FAT32", 100)}, L'C', 10},
      {"USB is passed over",
       {Drive("C", "NTFS", 10), Drive("D", "NTFS", 100, {{"bus", "usb"}})},
       L'C',
       10},
      {"removable is passed over",
       {Drive("C", "NTFS", 10), Drive("E", "NTFS", 100, {{"type", "removable"}})},
       L'C',
       10},
      {"A and B are never asked", {Drive("A", "NTFS", 500), Drive("C", "NTFS", 10)}, L'C', 10},
      {"nothing qualifies", {Drive("C", "FAT32", 100), Drive("D", "exFAT", 100)}, L'C', 0},
  };
  for (const auto& c : cases) {
    // Built anew in each round and gone at its end, so no drive carries over into the next case.
    TempMachine machine(Machine(c.drives));
    const BestInstallDrive best = FindBestInstallDrive();
    EXPECT_EQ(best.letter, c.letter) << c.what;
    EXPECT_EQ(best.free_bytes, c.free_gib * kGiB) << c.what;
  }
}

TEST(DriveProbesTest, SingleDriveTests) {
  // Each drive differs in the property under test: D is a USB drive with a lower-case file system
  // name, E is read-only and F has a file system that is neither NTFS nor ReFS.
  TempMachine machine(
      Machine({Drive("C", "NTFS", 10), Drive("D", "refs", 10, {{"bus", "usb"}}),
               Drive("E", "NTFS", 10, {{"readonly", true}}), Drive("F", "vfat", 1)}));
  EXPECT_TRUE(IsNtfsOrRefsDrive(L'C'));
  // D is on USB and still passes, because this test looks at the file system only.
  EXPECT_TRUE(IsNtfsOrRefsDrive(L'D'));   // compared without regard to case
  EXPECT_FALSE(IsNtfsOrRefsDrive(L'c'));  // a lower-case letter is not a drive letter here
  EXPECT_FALSE(IsNtfsOrRefsDrive(L'F'));
  EXPECT_FALSE(IsNtfsOrRefsDrive(L'Q'));  // no such drive
  EXPECT_TRUE(IsUsbDrive(L'D'));
  EXPECT_FALSE(IsUsbDrive(L'C'));
  EXPECT_FALSE(IsUsbDrive(L'Q'));
  // A file of the user's with the probe's old name stays as it was, and no probe file is left.
  const auto users_file = machine.root() / "drives/C/tolvane_temp.txt";
  testing_support::WriteFile(users_file, "the user's notes");
  EXPECT_TRUE(IsDriveWritable(L'C'));
  EXPECT_EQ(testing_support::ReadFile(users_file), "the user's notes");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine.root() / "drives/C"),
                          std::filesystem::directory_iterator()),
            1);
  // A read-only drive and a missing one give the same answer.
  EXPECT_FALSE(IsDriveWritable(L'E'));
  EXPECT_FALSE(IsDriveWritable(L'Q'));
}

TEST(DriveProbesTest, LargestSsdDrive) {
  const json ssd = {{"ssd", true}};
  const struct {
    const char* what;
    std::vector<json> drives;
    // Strict admits only NTFS or ReFS volumes that are not on USB. The same FAT32 drive E loses to
    // C when this is set and wins when it is not.
    bool strict;
    std::optional<wchar_t> letter;
    // Expected in order of disk number, not of letter: D on disk 0 comes before C on disk 1.
    // Drives that strict mode rejects are listed too.
    std::vector<wchar_t> ssd_letters;
  } cases[] = {
      {"the larger of two solid-state disks",
       {Drive("C", "NTFS", 50, {{"ssd", true}, {"disk", 0}}),
        Drive("D", "NTFS", 80, {{"ssd", true}, {"disk", 1}})},
       true,
       L'D',
       {L'C', L'D'}},
      {"equal free GiB: the disk met first",
       {Drive("C", "NTFS", 80, {{"ssd", true}, {"disk", 1}}),
        Drive("D", "NTFS", 80, {{"ssd", true}, {"disk", 0}})},
       true,
       L'D',
       {L'D', L'C'}},
      {"a rotating disk is no candidate",
       {Drive("C", "NTFS", 50, {{"disk", 0}}), Drive("D", "NTFS", 80, {{"disk", 1}})},
       true,
       std::nullopt,
       {}},
      {"strict: USB and FAT32 do not count but are listed",
       {Drive("C", "NTFS", 30, {{"ssd", true}, {"disk", 0}}),
        Drive("D", "NTFS", 80, {{"ssd", true}, {"disk", 1}, {"bus", "usb"}}),
        Drive("E", "FAT32", 90, {{"ssd", true}, {"disk", 2}})},
       true,
       L'C',
       {L'C', L'D', L'E'}},
      {"strict: a qualifying volume beside a larger FAT32 one on the same disk",
       {Drive("C", "NTFS", 1, {{"disk", 0}}), Drive("D", "FAT32", 90, {{"ssd", true}, {"disk", 1}}),
        Drive("E", "NTFS", 40, {{"ssd", true}, {"disk", 1}})},
       true,
       L'E',
       {L'D', L'E'}},
      {"not strict: every solid-state drive counts",
       {Drive("C", "NTFS", 30, {{"ssd", true}, {"disk", 0}}),
        Drive("E", "FAT32", 90, {{"ssd", true}, {"disk", 2}})},
       false,
       L'E',
       {L'C', L'E'}},
      {"no free GiB never wins",
       {json{{"letter", "C"}, {"fs", "NTFS"}, {"ssd", true}, {"free_bytes", kGiB - 1}}},
       true,
       std::nullopt,
       {L'C'}},
      {"removable drives are not in the map",
       {Drive("C", "NTFS", 1),
        Drive("E", "NTFS", 90, {{"ssd", true}, {"disk", 2}, {"type", "removable"}})},
       true,
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    TempMachine machine(Machine(c.drives));
    DriveMap map = EnumerateDrives();
    // Free space counts in whole GiB, so kGiB - 1 bytes is 0 and cannot win. Equal counts keep the
    // drive of the disk met first, which is the one with the lower disk number.
    const auto found = FindLargestSsdDrive(map, c.strict);
    // The found drive is reduced to an optional letter, so that "none" and a letter can be
    // compared in one check.
    EXPECT_EQ(found ? std::optional<wchar_t>(found->letter) : std::nullopt, c.letter) << c.what;
    EXPECT_EQ(map.ssd_letters, c.ssd_letters) << c.what;
  }
}

TEST(DriveProbesTest, SolidStateVerdictOfTheStorageQueries) {
  // A folder on tmpfs: its device tells neither trim nor seek penalty.
  const auto untold = std::filesystem::path("/dev/shm") /
                      ("tolvane-drive-" + std::to_string(::getpid()) + "-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // The cases show the order of the questions: disabled trim settles it as not solid-state, then a
  // seek penalty does the same even with trim enabled, and a disk that answers neither is taken as
  // solid-state.
  const struct {
    const char* what;
    json drive;
    bool ssd;
  } cases[] = {
      {"trim disabled: never solid-state, whatever the rest says",
       {{"ssd", true}, {"trim", false}},
       false},
      {"trim enabled but a seek penalty", {{"ssd", false}, {"trim", true}}, false},
      {"the disk tells nothing: solid-state", {{"path", untold.string()}}, true},
  };
  for (const auto& c : cases) {
    // Built by hand because Drive() sets "ssd" to false, which would already be an answer; the
    // case of the silent disk needs that key to be absent.
    json d = {{"letter", "C"}, {"fs", "NTFS"}, {"free_bytes", 50 * kGiB}};
    for (const auto& [k, v] : c.drive.items()) d[k] = v;
    TempMachine machine(Machine({d}));
    DriveMap map = EnumerateDrives();
    // NTFS with 50 GiB free meets the strict conditions, so the solid-state verdict alone decides
    // whether a drive is found.
    EXPECT_EQ(FindLargestSsdDrive(map, true).has_value(), c.ssd) << c.what;
  }
  // The folder lies outside the temporary machine and has to be removed here. The checks above are
  // EXPECTs, which do not leave the function, so this line is reached when one fails.
  std::filesystem::remove_all(untold);
}

TEST(DriveProbesTest, AndroidImageDriveType) {
  const struct {
    const char* what;
    const wchar_t* install_path;
    bool d_is_ssd;
    // The value expected in the registry: 1 for a solid-state drive, 0 otherwise.
    uint64_t stored;
  } cases[] = {
      {"image on a solid-state drive, drive letter in lower case", L"d:\\Tolvane", true, 1},
      {"image on a rotating drive", L"D:\\Tolvane", false, 0},
      {"image on a drive without a solid-state disk", L"C:\\Tolvane", true, 0},
  };
  for (const auto& c : cases) {
    // C is always the rotating disk 0 and D is disk 1 with the verdict of the case, so the third
    // case shows that the drive of the install path counts, not the presence of some solid-state
    // drive.
    TempMachine machine(Machine({Drive("C", "NTFS", 10, {{"disk", 0}}),
                                 Drive("D", "NTFS", 10, {{"disk", 1}, {"ssd", c.d_is_ssd}})}));
    base::ProductPaths::Instance().Init(L"Tolvane");
    base::RegWriteString(base::HKEY_LOCAL_MACHINE, kProductKey, L"InstallPath", c.install_path);
    DetectVdiDiscType();
    // The default 99 is neither verdict, so a value that was never written cannot pass for a
    // stored 0.
    EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 99),
              c.stored)
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(machine.root() / "drives/D/Tolvane"))
        << "probing creates no product folder";
  }
}

TEST(DriveProbesTest, StoredAndroidImageDriveTypeIsReadAndKept) {
  TempMachine machine(Machine({Drive("C", "NTFS", 10, {{"ssd", true}})}));
  base::ProductPaths::Instance().Init(L"Tolvane");
  // What an earlier run stored is what this process reports; the detection it starts rewrites
  // the value for later processes.
  base::RegWriteQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 0);
  // The only drive is solid-state, so detection would give 1. Getting 0 proves that the stored
  // value was returned.
  EXPECT_EQ(GetVdiDiscType(), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Detection runs alongside this test, so its result is polled every 10 ms for at most 20
  // seconds; the steady clock keeps changes of the system time out of the deadline.
  while (base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 0) != 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(base::RegReadQword(base::HKEY_LOCAL_MACHINE, kProductKey, L"VDIImageDiscType", 0), 1u);
  // The registry now holds 1, yet this process stays with the value it reported first.
  EXPECT_EQ(GetVdiDiscType(), 0);
}

TEST(DriveProbesTest, DrivesGroupedByDisk) {
  TempMachine machine(
      Machine({Drive("C", "NTFS", 1, {{"disk", 0}}), Drive("E", "NTFS", 1, {{"disk", 0}}),
               Drive("D", "NTFS", 1, {{"disk", 3}}),
               Drive("F", "NTFS", 1, {{"disk", 3}, {"type", "remote"}})}));
  const DriveMap map = EnumerateDrives();
  // C and E share disk 0 and form one group. F names disk 3 like D does but is a remote drive, so
  // it is left out.
  EXPECT_EQ(map.disks, (std::map<uint32_t, std::vector<wchar_t>>{{0, {L'C', L'E'}}, {3, {L'D'}}}));
  EXPECT_TRUE(map.ssd_letters.empty());
}

}  // namespace

}  // namespace report
