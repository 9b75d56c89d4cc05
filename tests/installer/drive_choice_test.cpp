/*
 * Checks which drives InitPaths picks for the program, data and download folders. Each table row
 * describes a machine's drives; the loop sets up that machine, runs InitPaths on a fresh
 * GlobalConfig and compares the resulting fields. The rows show the data folder going to the
 * qualifying drive with the most free bytes, and the program folder joining it unless a
 * solid-state drive with enough room is recommended.
 */
#include "installer/drive_choice.h"

#include <gtest/gtest.h>

#include "installer/global_config.h"
#include "support/temp_machine.h"

namespace installer {

namespace {

using nlohmann::json;
using testing_support::TempMachine;

// The 64-bit type is needed because products such as 500 * kGiB do not fit in 32 bits.
constexpr uint64_t kGiB = 1ULL << 30;

// The defaults describe a drive that qualifies but is not solid-state. The disk number comes from
// the letter, so C gives 2 and D gives 3, and no two letters share a disk.
json Drive(const char* letter, uint64_t free_bytes, json extra = json::object()) {
  json d = {{"letter", letter},        {"type", "fixed"}, {"fs", "NTFS"},
            {"bus", "sata"},           {"ssd", false},    {"disk", letter[0] - 'A'},
            {"free_bytes", free_bytes}};
  // Keys already present are replaced and new ones such as readonly are added, so a row names only
  // what differs.
  for (const auto& [k, v] : extra.items()) d[k] = v;
  return d;
}

TEST(DriveChoiceTest, FoldersFollowTheDrives) {
  const json ssd = {{"ssd", true}};
  // A recommended value of 0 means no drive. The listed solid-state letters are a wider set than
  // the recommendation: a drive that is too full or read-only is still listed. One byte short of
  // 21 GiB fails and 21 GiB passes, so free space counts in whole GiB and must be above 20.
  const struct {
    const char* what;
    std::vector<json> drives;
    std::wstring install_dir;
    std::wstring data_dir;
    wchar_t recommended;
    std::vector<wchar_t> ssd_letters;
  } cases[] = {
      {"one drive",
       {Drive("C", 100 * kGiB)},
       L"C:\\Program Files\\Quorvel\\Tolvane",
       L"C:\\TolvaneData",
       0,
       {}},
      {"roomy solid-state drive takes the program folder",
       {Drive("C", 10 * kGiB), Drive("D", 25 * kGiB, ssd), Drive("E", 500 * kGiB)},
       L"D:\\Program Files\\Quorvel\\Tolvane",
       L"E:\\TolvaneData",
       L'D',
       {L'D'}},
      {"exactly 20 GiB is not enough",
       {Drive("D", 20 * kGiB + kGiB - 1, ssd), Drive("E", 500 * kGiB)},
       L"E:\\Program Files\\Quorvel\\Tolvane",
       L"E:\\TolvaneData",
       0,
       {L'D'}},
      {"21 GiB is enough",
       {Drive("D", 21 * kGiB, ssd), Drive("E", 500 * kGiB)},
       L"D:\\Program Files\\Quorvel\\Tolvane",
       L"E:\\TolvaneData",
       L'D',
       {L'D'}},
      {"a read-only solid-state drive is not chosen",
       {Drive("D", 100 * kGiB, {{"ssd", true}, {"readonly", true}}), Drive("E", 50 * kGiB)},
       L"E:\\Program Files\\Quorvel\\Tolvane",
       L"E:\\TolvaneData",
       0,
       {L'D'}},
      {"solid-state drives on USB or FAT32 are not listed",
       {Drive("C", 10 * kGiB), Drive("D", 100 * kGiB, {{"ssd", true}, {"bus", "usb"}}),
        Drive("F", 100 * kGiB, {{"ssd", true}, {"fs", "FAT32"}})},
       L"C:\\Program Files\\Quorvel\\Tolvane",
       L"C:\\TolvaneData",
       0,
       {}},
      {"equal free bytes: the later letter",
       {Drive("C", 100 * kGiB), Drive("D", 100 * kGiB)},
       L"D:\\Program Files\\Quorvel\\Tolvane",
       L"D:\\TolvaneData",
       0,
       {}},
      {"nothing qualifies: drive C",
       {Drive("C", 100 * kGiB, {{"fs", "FAT32"}})},
       L"C:\\Program Files\\Quorvel\\Tolvane",
       L"C:\\TolvaneData",
       0,
       {}},
  };
  for (const auto& c : cases) {
    // The machine must exist before InitPaths looks at the drives, and it ends with the round so
    // that no drive reaches the next row.
    TempMachine machine(json{{"user", "tester"}, {"drives", c.drives}});
    GlobalConfig config({"TolvaneInstaller.exe"});
    InitPaths(config);
    EXPECT_EQ(config.install_dir, c.install_dir) << c.what;
    EXPECT_EQ(config.data_dir, c.data_dir) << c.what;
    EXPECT_EQ(config.download_dir, c.data_dir + L"\\Component") << c.what;
    EXPECT_EQ(config.recommended_ssd_drive, c.recommended) << c.what;
    EXPECT_EQ(config.ssd_drive_letters, c.ssd_letters) << c.what;
  }
}

}  // namespace

}  // namespace installer
