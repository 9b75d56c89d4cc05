/*
 * Builds a shortcut file from a filled-in ShortcutInfo. The desktop and start-menu creators differ
 * only in the folder they look up; both pass through one helper that completes the path, clears an
 * existing file and hands over to CreateShellLink.
 */
#include "base/shell_links.h"

#include <filesystem>
#include <optional>

#include "base/system_helpers.h"
#include "platform/paths.h"
#include "platform/shell_link.h"

namespace base {

namespace {

bool CreateInFolder(const std::optional<std::wstring>& folder, ShortcutInfo& info,
                    bool update_only) {
  if (!folder || folder->empty()) return false;
  // Rewritten in place, before the update_only exit, so the caller sees the full path even when
  // nothing is written. Set the bare file name again before reusing the struct, or the folder is
  // prefixed twice.
  info.link_file_path = *folder + L"\\" + info.link_file_path;
  const auto native = platform::ToNative(info.link_file_path);
  std::error_code ec;
  if (native &&
      std::filesystem::symlink_status(*native, ec).type() !=
          std::filesystem::file_type::not_found &&
      !ec) {
    std::filesystem::remove(*native, ec);
  } else if (update_only) {
    return true;
  }
  return CreateShellLink(info);
}

}  // namespace

bool CreateDesktopShortcut(ShortcutInfo& info, bool update_only) {
  return CreateInFolder(GetFolderPath(CSIDL_DESKTOPDIRECTORY), info, update_only);
}

bool CreateStartMenuShortcut(ShortcutInfo& info, bool update_only) {
  return CreateInFolder(GetFolderPath(CSIDL_COMMON_PROGRAMS), info, update_only);
}

bool CreateShellLink(const ShortcutInfo& info) {
  platform::ShellLink link;
  link.SetPath(info.target_path);
  link.SetDescription(info.description);
  if (!info.arguments.empty()) link.SetArguments(info.arguments);
  if (!info.icon_location.empty()) link.SetIconLocation(info.icon_location, 0);
  return link.Save(info.link_file_path) == platform::S_OK;
}

}  // namespace base
