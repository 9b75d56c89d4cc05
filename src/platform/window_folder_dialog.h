// The folder picker of the window kit, in place of the shell's browse-for-folder
// dialog: a modal skinned window that lists the machine's drives and, from there, the folders
// inside the one on show; the user walks down by clicking a folder, up with "上一级", and takes the
// folder on show with "确定". Drawn by the kit like every window (its own layout, the skin's
// pictures), so a test answers it with KitDriver clicks as a user would; with no display and no
// driver it closes at once as cancelled.
//
// UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/window_kit.h"

namespace platform {

// Browse flags the callers pass (the values of the shell's BIF_ flags).
inline constexpr uint32_t BIF_RETURNONLYFSDIRS = 0x0001;
inline constexpr uint32_t BIF_DONTGOBELOWDOMAIN = 0x0002;
inline constexpr uint32_t BIF_NEWDIALOGSTYLE = 0x0040;

// The longest path the shell hands back is one below this.
inline constexpr size_t kMaxPath = 260;

struct BrowseInfo {
  WindowHandle owner = 0;
  std::wstring title;  // shown above the list; empty shows none
  uint32_t flags = 0;
};

// Rows of folders the picker shows at once; more are reached with its page buttons.
inline constexpr int kFolderDialogRows = 8;

// Shows the picker modal to `info.owner` and returns the folder chosen, as a Windows-form path
// ("D:\Games", a drive as "D:\"). Nothing when the user cancels or closes it, or when the choice is
// no file-system folder: the computer level above the drives, or a path of kMaxPath characters or
// more. Creates nothing.
std::optional<std::wstring> BrowseForFolder(const BrowseInfo& info);

}  // namespace platform
