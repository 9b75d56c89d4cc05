// INI profile files, the Linux implementation of GetPrivateProfileStringW and
// WritePrivateProfileStringW. The file is named by a Windows-form path and holds UTF-8 text:
// "[section]" lines and "key=value" lines beneath them. Section and key names compare without
// regard to ASCII case, as on Windows; blanks around names and values are not part of them.
//
// A write replaces the file whole (owner-only, never through a symbolic link), so a reader in
// another process sees the old file or the new one. Two writers at the same moment may lose one
// write, as with the Windows functions.
//
// Thread-safe: the functions work on their arguments only.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// The value of `key` in `section`, cut to `buffer_size` - 1 characters (the Windows buffer holds
// the terminator); `default_value` when the file, the section or the key is missing.
std::wstring GetPrivateProfileString(const std::wstring& section, const std::wstring& key,
                                     const std::wstring& default_value, size_t buffer_size,
                                     const std::wstring& file);

// Sets `key` in `section` to `value`, adding the section and the key when missing and creating
// the file (not its folder). False when the path is not a Windows-form path of the machine or
// the file cannot be written.
bool WritePrivateProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& value, const std::wstring& file);

}  // namespace platform
