// The window kit's folder picker, answered by clicks as a user would.
#include <gtest/gtest.h>

#include "platform/window_folder_dialog.h"
#include "platform/window_kit_driver.h"
#include "ui_support.h"

namespace platform {

namespace {

using Click = KitDriver::ClickResult;
using testing_support::TempMachine;

class FolderDialogTest : public ::testing::Test {
 protected:
  FolderDialogTest() : machine_(ui_testing::QuietFacts()) { ui_testing::UseProgramSkin(); }

  // Collects the texts of the visible rows from top to bottom, so a page that is not full gives a
  // shorter list. The picker has to be the top window, because the rows are looked up there and
  // used without a null check.
  std::vector<std::wstring> Items(KitDriver& d) {
    std::vector<std::wstring> out;
    for (int row = 0; row < kFolderDialogRows; ++row) {
      Control* item = d.TopWindow()->FindControl("folder_item_" + std::to_string(row));
      if (item->IsVisible()) out.push_back(item->GetText());
    }
    return out;
  }

  TempMachine machine_;
};

TEST_F(FolderDialogTest, FoldersAreListedByNameAPageAtATimeAndLinksAreLeftOut) {
  // Eleven folders go on pages of eight rows, which makes two pages: f0 to f7, then f8, f9 and the
  // Chinese name. The file and the link would raise the count to thirteen if they were listed.
  for (int i = 0; i < 10; ++i) {
    std::filesystem::create_directories(machine_.root() / "drives/C/Many" /
                                        ("f" + std::to_string(i)));
  }
  std::filesystem::create_directories(machine_.root() / "drives/C/Many/中文目录");
  testing_support::WriteFile(machine_.root() / "drives/C/Many/file.txt", "not a folder");
  std::filesystem::create_directory_symlink("/", machine_.root() / "drives/C/Many/zz_link");
  KitDriver driver;
  // The steps are queued before the picker opens, because BrowseForFolder returns only once the
  // picker has been answered.
  driver.Then([&](KitDriver& d) {
    EXPECT_EQ(Items(d), (std::vector<std::wstring>{L"本地磁盘 (C:)"}));
    EXPECT_EQ(d.Click("up_btn"), Click::kDisabled);
    EXPECT_EQ(d.Click("folder_item_0"), Click::kClicked);
    EXPECT_EQ(d.TopWindow()->FindControl("path_label")->GetText(), L"C:\\");
    const auto items = Items(d);
    ASSERT_FALSE(items.empty());
    // Drive C may hold other folders as well, so the row is found by name. Its number is the
    // distance of the element from the start of the vector, which works only because the loop
    // takes the items by reference. The vector is a copy of the texts, so the click does not
    // disturb the loop.
    for (const auto& item : items) {
      if (item != L"Many") continue;
      EXPECT_EQ(d.Click("folder_item_" + std::to_string(&item - items.data())), Click::kClicked);
    }
    EXPECT_EQ(d.TopWindow()->FindControl("path_label")->GetText(), L"C:\\Many");
    EXPECT_EQ(Items(d),
              (std::vector<std::wstring>{L"f0", L"f1", L"f2", L"f3", L"f4", L"f5", L"f6", L"f7"}));
    EXPECT_EQ(d.TopWindow()->FindControl("page_label")->GetText(), L"1/2");
    EXPECT_EQ(d.Click("prev_page_btn"), Click::kDisabled);
    EXPECT_EQ(d.Click("next_page_btn"), Click::kClicked);
    EXPECT_EQ(Items(d), (std::vector<std::wstring>{L"f8", L"f9", L"中文目录"}));
    EXPECT_EQ(d.Click("next_page_btn"), Click::kDisabled);
    // Row numbers count from the top of the shown page, so row 2 here is the eleventh folder.
    EXPECT_EQ(d.Click("folder_item_2"), Click::kClicked);
    EXPECT_EQ(d.Click("ok_btn"), Click::kClicked);
  });
  EXPECT_EQ(BrowseForFolder({0, L"选择安装位置", 0x43}), L"C:\\Many\\中文目录");
  EXPECT_TRUE(driver.failures().empty());
}

TEST_F(FolderDialogTest, APathTheShellCouldNotHandBackCannotBeTaken) {
  std::filesystem::path native = machine_.root() / "drives/C";
  // Each level holds a single folder, so clicking row 0 always goes one deeper.
  for (int depth = 0; depth < 6; ++depth) native /= std::string(50, 'a');
  std::filesystem::create_directories(native);
  KitDriver driver;
  driver.Then([&](KitDriver& d) {
    EXPECT_EQ(d.Click("folder_item_0"), Click::kClicked);  // C:
    for (int depth = 1; depth <= 6; ++depth) {
      EXPECT_EQ(d.Click("folder_item_0"), Click::kClicked);
      const size_t length = d.TopWindow()->FindControl("path_label")->GetText().size();
      // "C:" is 2 characters and each level adds a backslash and 50 letters: 53 at depth 1, 257 at
      // depth 5 and 308 at depth 6. The OK button has to go off as soon as the length reaches
      // kMaxPath.
      EXPECT_EQ(length, 2u + 51u * depth);
      EXPECT_EQ(d.TopWindow()->FindControl("ok_btn")->IsEnabled(), length < kMaxPath) << length;
    }
    EXPECT_EQ(d.Click("cancel_btn"), Click::kClicked);
  });
  EXPECT_EQ(BrowseForFolder({0, L"", 0x43}), std::nullopt);
  EXPECT_TRUE(driver.failures().empty());
}

// No KitDriver exists here, so nothing can click. The call must come back with no folder instead
// of waiting in its modal loop.
TEST(FolderDialogUnattendedTest, WithNoOneToAnswerThePickerIsCancelled) {
  TempMachine machine(ui_testing::QuietFacts());
  EXPECT_EQ(BrowseForFolder({0, L"", 0x43}), std::nullopt);
}

}  // namespace

}  // namespace platform
