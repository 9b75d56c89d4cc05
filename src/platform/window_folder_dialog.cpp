/*
 * Lets the user walk from the list of drives down to a folder in a modal kit window and returns
 * the folder on show when it is confirmed. BrowseForFolder registers the layout, creates the
 * dialog and runs its modal loop; clicks arrive in Notify, which closes the window, turns a page
 * or calls Show to list another folder. Show refills the entry list and ShowPage lays one page of
 * it over the fixed row buttons, so what a row stands for depends on the page. Between clicks the
 * path is kept in Windows form, with the empty string for the level above the drives.
 */
#include "platform/window_folder_dialog.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/paths.h"
#include "platform/text_codec.h"
#include "platform/window_kit_internal.h"

namespace platform {

namespace {

// Must stay the same name that GetSkinFile returns, since the window finds its layout by it.
constexpr const char* kLayoutName = "kit_folder_dialog.xml";
// BrowseForFolder takes a choice only with this close code; a close from the window frame arrives
// as 0 and so counts as a cancel.
constexpr int kOk = 1;
constexpr int kCancel = 2;

// The picker's own layout, in the kit's vocabulary; the pictures are the skin's.
constexpr const char* kLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="420,440" caption="0,0,0,40" roundcorner="4,4">
  <Font id="0" name="微软雅黑" size="16px"/>
  <Font id="1" name="微软雅黑" size="14px"/>
  <VerticalLayout name="main_card">
    <HorizontalLayout height="40">
      <Label name="caption_label" height="20" padding="20,12" font="0" textcolor="#ff262626" text="浏览文件夹"/>
      <Button name="close_btn" width="16" height="16" padding="0,12,12,0" normalimage="img/close_btn_normal.png" hotimage="img/close_btn_hover.png" pushedimage="img/close_btn_hover.png"/>
    </HorizontalLayout>
    <Label name="title_label" height="20" padding="20,0,20,0" font="1" textcolor="#ff4d4d4d"/>
    <Label name="path_label" height="22" padding="20,4,20,0" font="1" textcolor="#ff262626" text="此电脑"/>
    <HorizontalLayout height="28" padding="0,4">
      <Button name="up_btn" width="64" padding="20,0" font="1" textcolor="#ff0080ff" text="上一级"/>
      <Label name="page_label" padding="8,0" font="1" textcolor="#ff595959" align="right"/>
      <Button name="prev_page_btn" width="56" font="1" textcolor="#ff0080ff" text="上一页"/>
      <Button name="next_page_btn" width="56" padding="0,0,20,0" font="1" textcolor="#ff0080ff" text="下一页"/>
    </HorizontalLayout>
    <VerticalLayout name="folder_list" height="244" padding="20,4,20,0">
      <Button name="folder_item_0" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_1" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_2" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_3" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_4" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_5" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_6" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
      <Button name="folder_item_7" height="30" font="1" textcolor="#ff262626" align="left" textpadding="8,0,0,0"/>
    </VerticalLayout>
    <HorizontalLayout height="40" padding="0,16">
      <Button name="ok_btn" width="112" height="40" padding="168,0" font="1" textcolor="0xffffffff" text="确定" normalimage="img/confirm_btn_normal.png" hotimage="img/confirm_btn_hover.png" pushedimage="img/confirm_btn_hover.png"/>
      <Button name="cancel_btn" width="112" height="40" padding="8,0" font="1" textcolor="0xff242424" text="取消" normalimage="img/cancel_btn_normal.png" hotimage="img/cancel_btn_hover.png" pushedimage="img/cancel_btn_hover.png"/>
    </HorizontalLayout>
  </VerticalLayout>
</Window>
)";

// Drive types without a case of their own are shown as a local disk.
std::wstring DriveText(const DriveFacts& drive) {
  const wchar_t* kind = L"本地磁盘";
  switch (drive.type) {
    case DriveType::kRemovable:
      kind = L"可移动磁盘";
      break;
    case DriveType::kRemote:
      kind = L"网络驱动器";
      break;
    case DriveType::kCdRom:
      kind = L"CD 驱动器";
      break;
    default:
      break;
  }
  return std::wstring(kind) + L" (" + drive.letter + L":)";
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
  return text;
}

// "D:\" for a drive's root, "D:\a" below it.
std::wstring Join(const std::wstring& folder, const std::wstring& name) {
  // `folder` must not be empty, because back() is read; Show calls this only below the computer
  // level.
  return folder.back() == L'\\' ? folder + name : folder + L"\\" + name;
}

// The folder above, "" (the computer) above a drive's root.
std::wstring Parent(const std::wstring& folder) {
  // "D:\" has 3 characters and gives "". For "D:\a" the last backslash is at 2, so the root "D:\"
  // keeps its backslash; "D:\a\b" has it at 4 and gives "D:\a".
  if (folder.size() <= 3) return L"";
  const size_t at = folder.rfind(L'\\');
  return at <= 2 ? folder.substr(0, 3) : folder.substr(0, at);
}

class FolderDialog : public WindowImplBase {
 public:
  explicit FolderDialog(const BrowseInfo& info) : info_(info) {}

  std::wstring GetWindowClassName() const override { return L"tolvane_folder_dialog"; }
  std::wstring GetSkinFile() override { return L"kit_folder_dialog.xml"; }
  std::optional<int> UnattendedCloseCode() const override { return kCancel; }

  // Create calls this once the controls exist, so they can be looked up and filled here.
  void InitWindow() override {
    FindControl("title_label")->SetText(info_.title);
    FindControl("title_label")->SetVisible(!info_.title.empty());
    Show(L"");
  }

  void Notify(Notification& n) override {
    if (n.type != "click" || !n.sender) return;
    const std::string& name = n.sender->name();
    if (name == "ok_btn") {
      // The one place that sets chosen_, so it stays empty after a cancel.
      chosen_ = current_;
      Close(kOk);
    } else if (name == "cancel_btn" || name == "close_btn") {
      Close(kCancel);
    } else if (name == "up_btn") {
      Show(Parent(current_));
    } else if (name == "prev_page_btn") {
      // page_ is unsigned, so going back from page 0 would wrap round and be clamped to the last
      // page; ShowPage disables the button there.
      ShowPage(page_ - 1);
    } else if (name == "next_page_btn") {
      ShowPage(page_ + 1);
    } else if (name.starts_with("folder_item_")) {
      // The 12 characters of "folder_item_" are cut off to get the row: row 3 on page 2 is entry 2
      // * 8 + 3 = 19.
      const size_t index = page_ * kFolderDialogRows + std::stoul(name.substr(12));
      if (index < entries_.size()) Show(entries_[index].path);
    }
  }

  const std::wstring& chosen() const { return chosen_; }

 private:
  struct Entry {
    std::wstring text;
    std::wstring path;
  };

  // Lists the drives (folder "") or the folders inside `folder`; links are left out, so the
  // walk never leaves the drive it is on.
  void Show(std::wstring folder) {
    current_ = folder;
    // The path passed in may come from entries_ itself; `folder` is a copy, so it outlives this
    // clear.
    entries_.clear();
    if (folder.empty()) {
      for (const DriveFacts& drive : Drives()) {
        entries_.push_back({DriveText(drive), std::wstring(1, drive.letter) + L":\\"});
      }
    } else if (const auto native = ToNative(folder)) {
      // A folder that cannot be opened gives an empty list, and an error midway ends the walk but
      // keeps the entries read so far.
      std::error_code ec;
      for (std::filesystem::directory_iterator it(*native, ec), end; !ec && it != end;
           it.increment(ec)) {
        // Kept apart from `ec`, so that one entry whose type cannot be read is skipped without
        // ending the walk.
        std::error_code kind;
        if (!it->is_directory(kind) || it->is_symlink(kind)) continue;
        const std::wstring name = Utf8ToWideText(it->path().filename().string());
        entries_.push_back({name, Join(folder, name)});
      }
      // Folders are sorted without regard to case, as the file system returns them in no useful
      // order; drives keep the order of the table.
      std::sort(entries_.begin(), entries_.end(),
                [](const Entry& a, const Entry& b) { return Lower(a.text) < Lower(b.text); });
    }
    FindControl("path_label")->SetText(folder.empty() ? L"此电脑" : folder);
    FindControl("up_btn")->SetEnabled(!folder.empty());
    // Only a folder of the file system, and one the shell could hand back, can be taken.
    FindControl("ok_btn")->SetEnabled(!folder.empty() && folder.size() < kMaxPath);
    ShowPage(0);
  }

  void ShowPage(size_t page) {
    // Rounds up, with at least one page: 0 or 8 entries give 1 page, 9 give 2.
    const size_t pages =
        std::max<size_t>(1, (entries_.size() + kFolderDialogRows - 1) / kFolderDialogRows);
    page_ = std::min(page, pages - 1);
    for (int row = 0; row < kFolderDialogRows; ++row) {
      // The result is used unchecked, so the layout needs one folder_item_ button for each of the
      // kFolderDialogRows rows; change the two together.
      Control* item = FindControl("folder_item_" + std::to_string(row));
      const size_t index = page_ * kFolderDialogRows + row;
      // Rows past the last entry are hidden: with 9 entries, page 1 shows row 0 alone.
      item->SetVisible(index < entries_.size());
      item->SetText(index < entries_.size() ? entries_[index].text : L"");
    }
    FindControl("prev_page_btn")->SetEnabled(page_ > 0);
    FindControl("next_page_btn")->SetEnabled(page_ + 1 < pages);
    FindControl("page_label")
        ->SetText(pages > 1 ? std::to_wstring(page_ + 1) + L"/" + std::to_wstring(pages) : L"");
  }

  BrowseInfo info_;
  // The folder on show in Windows form; "" is the computer level.
  std::wstring current_;
  std::vector<Entry> entries_;
  size_t page_ = 0;
  std::wstring chosen_;
};

}  // namespace

std::optional<std::wstring> BrowseForFolder(const BrowseInfo& info) {
  // The static makes the registration run once. It has to come before Create, which ends the
  // process when the layout cannot be loaded.
  static const bool registered = [] {
    AddBuiltinLayout(kLayoutName, kLayout);
    return true;
  }();
  (void)registered;
  FolderDialog dialog(info);
  dialog.Create(info.owner, L"浏览文件夹", 0x96C80000, 0x100);
  // Has to follow Create, which sets the size and the owner that centering reads.
  dialog.CenterWindow();
  if (dialog.ShowModal() != kOk || dialog.chosen().empty()) return std::nullopt;
  return dialog.chosen();
}

}  // namespace platform
