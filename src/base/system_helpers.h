// Small system helpers the whole program uses: URL query encoding, the program's own file name,
// elevation and Windows 7 tests, GUID text, the security attributes of named objects, privilege
// switching, removal of the VT probe's driver service, shell folders and folder creation.
//
// Stateless apart from the shared security attributes; never throw; safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "platform/system.h"

namespace base {

// CSIDL folder ids understood by GetFolderPath.
inline constexpr int CSIDL_DESKTOPDIRECTORY = 0x0010;
inline constexpr int CSIDL_COMMON_PROGRAMS = 0x0017;
inline constexpr int CSIDL_APPDATA = 0x001a;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x001c;
inline constexpr int CSIDL_WINDOWS = 0x0024;
inline constexpr int CSIDL_SYSTEM = 0x0025;
inline constexpr int CSIDL_PROGRAM_FILES = 0x0026;
inline constexpr int CSIDL_PROFILE = 0x0028;

// Percent-encodes every byte except ASCII letters, digits and "-._~" (upper-case hex digits).
std::string UrlEncode(const std::string& text);

// The file name of the program's own executable, without folder.
std::wstring GetCurrentModuleName();

// True when the process token is elevated.
bool IsProcessElevated();

// True on Windows 7 / Server 2008 R2 (version 6.1).
bool IsWindows7();

// A new random GUID as 36 upper-case characters without braces; all zeros when none can be made.
std::string NewGuidString();

// The process-wide attributes named kernel objects are created with; never null here.
const platform::SecurityAttributes* GetNullDaclSecurityAttributes();

// Enables or disables a privilege of the process token; failures are silent.
void SetPrivilege(bool enable, const std::wstring& privilege);
void DisablePrivilege(const std::wstring& privilege);

// Stops and deletes the "GET_VT" driver service; true when the service could be opened.
bool RemoveVtService();

// SHGetFolderPath: the folder of a CSIDL id (created when missing); empty for unknown ids.
std::optional<std::wstring> GetFolderPath(int csidl);

// True when something (folder or not) exists at the path or the folder was created with all
// missing parents.
bool EnsureDirectory(const std::wstring& path);

}  // namespace base
