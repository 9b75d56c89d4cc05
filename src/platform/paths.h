// Windows-form paths and the drives and known folders of the machine root.
//
// `C:\a\b` maps to `<root>/drives/C/a/b` (or the drive's own "path" in machine.json). This is
// the one place where a Windows-form path becomes a Linux path. Both separators are accepted;
// "." and ".." are resolved lexically, and a path that would leave its drive, through ".." or
// through a symbolic link on the way, is refused. Mapping a path creates no folder but the
// drive's own when it lies in the machine root (a drive always has its root); known folders are
// made when missing on such a drive only. Nothing is ever created where machine.json places a
// drive elsewhere.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine.h"

namespace platform {

// The native path of a Windows-form absolute path ("C:\x", "c:/x", "C:"). Empty optional when
// the path is relative, names no drive of the machine, climbs above the drive's root, or leads
// out of the drive's folder through a symbolic link (dangling ones included).
std::optional<std::filesystem::path> ToNative(std::wstring_view windows_path);

// The Windows-form path of a native path that lies on one of the machine's drives
// ("C:\a\b"; the drive root is "C:\"). Empty optional for paths outside every drive.
std::optional<std::wstring> FromNative(const std::filesystem::path& native);

// Normalises separators to '\' and resolves "." and ".." lexically. Empty optional when the
// path climbs above its drive's root or is not of the form "X:...".
std::optional<std::wstring> NormalizeWindowsPath(std::wstring_view windows_path);

// The drives of the machine, in letter order.
std::vector<DriveFacts> Drives();
// The facts of one drive; empty optional when the machine has no such letter.
std::optional<DriveFacts> FindDrive(wchar_t letter);
// Native folder of a drive's root (created when missing if it lies in the machine root); empty
// optional for an unknown letter.
std::optional<std::filesystem::path> DriveRoot(wchar_t letter);

struct DriveSpace {
  uint64_t free_to_caller = 0;
  uint64_t total = 0;
  uint64_t total_free = 0;
};
// GetDiskFreeSpaceEx: machine.json's figures when given, else statvfs of the drive's folder.
std::optional<DriveSpace> GetDriveSpace(wchar_t letter);
// The drive's file-system name ("NTFS" when machine.json says so, else the Linux name such as
// "ext4" or "tmpfs").
std::optional<std::string> GetDriveFileSystem(wchar_t letter);

enum class KnownFolder {
  kProgramFiles,    // C:\Program Files
  kProfile,         // C:\Users\<user>
  kRoamingAppData,  // C:\Users\<user>\AppData\Roaming
  kLocalAppData,    // C:\Users\<user>\AppData\Local
  kTemp,            // C:\Users\<user>\AppData\Local\Temp\  (with its trailing separator)
  kDesktop,         // C:\Users\<user>\Desktop
  kCommonPrograms,  // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kWindows,         // C:\Windows
  kSystem,          // C:\Windows\System32
};

// The known folder as a Windows-form path, created when missing if drive C lies in the machine
// root.
std::wstring GetKnownFolder(KnownFolder folder);

// The user's name: machine.json "user", else the Linux user.
std::string UserName();

}  // namespace platform
