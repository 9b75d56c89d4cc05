// Shell links (.lnk files) to the product's programs: the store launcher's links on the user's
// desktop and in the all-users start menu. The links are shell-link objects saved to a file
// (platform/shell_link.h).
//
// Thread-safe; each call works on its own link file.
#pragma once

#include <string>

namespace base {

// One shell link.
struct ShortcutInfo {
  std::wstring target_path;
  // On input the link's file name, placed in the creator's folder; the creators replace it with
  // the full path of the .lnk file.
  std::wstring link_file_path;
  std::wstring arguments;      // not written when empty
  std::wstring description;    // always written, also when empty
  std::wstring icon_location;  // not written when empty; icon index 0
};

// The link in the user's desktop folder, or in the all-users start-menu programs folder. A file
// of that name is removed first, so a changed target takes effect; with `update_only` and no
// file there, nothing is written and the result is true. False when the folder is unknown or the
// link cannot be written.
bool CreateDesktopShortcut(ShortcutInfo& info, bool update_only);
bool CreateStartMenuShortcut(ShortcutInfo& info, bool update_only);

// Writes the link to info.link_file_path (a full Windows-form path); true when it was saved.
bool CreateShellLink(const ShortcutInfo& info);

}  // namespace base
