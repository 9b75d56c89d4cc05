// The registry of the machine root: the Linux implementation of the Windows registry API, over
// the SQLite file <root>/registry.db (owner-only) shared by every process of the machine root.
//
// Tables: keys(hive, path) and vals(hive, path, name, type, data). hive is "HKLM" or "HKCU";
// HKEY_CLASSES_ROOT is HKLM\SOFTWARE\Classes. Paths use '\'; key paths and value names compare
// without regard to ASCII case and keep the case they were created with. data holds the bytes
// Windows would hold (REG_SZ as UTF-16LE with its NUL, REG_QWORD as 8 little-endian bytes).
// Only the 64-bit view exists. A key listed in machine.json "registry_readonly" (or lying under
// one) refuses writes with ERROR_ACCESS_DENIED, as Windows does for a caller without rights.
//
// Other programs share the file, so rows this API never writes are read defensively: a key row
// with an empty component (a trailing or doubled separator), a name that is not valid UTF-8, or
// a key deeper than Windows allows is never listed, so every walk down the tree ends.
//
// Every function returns a Win32 error number (0 on success) and never throws. A store that is
// busy is waited for; one that cannot be opened or read fails at once with ERROR_BADDB (no
// database, or damaged), ERROR_REGISTRY_IO_FAILED or ERROR_ACCESS_DENIED, and is reported once
// to the fault reporter (platform/fault_report.h). Safe for concurrent use from any thread and
// any process; a write is visible to other processes as soon as the call returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

enum class Hive { kLocalMachine, kCurrentUser, kClassesRoot };

inline constexpr uint32_t kRegNone = 0;
inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegBinary = 3;
inline constexpr uint32_t kRegDword = 4;
inline constexpr uint32_t kRegMultiSz = 7;
inline constexpr uint32_t kRegQword = 11;

// The deepest key Windows allows; sub-keys below it are not listed.
inline constexpr size_t kMaxKeyDepth = 512;

struct Value {
  uint32_t type = kRegNone;
  std::vector<uint8_t> data;
};

// Opening a key: 0 when it exists (the hive root always does), ERROR_FILE_NOT_FOUND when not.
// With `for_write`, ERROR_ACCESS_DENIED when the key refuses writes.
[[nodiscard]] uint32_t OpenKey(Hive hive, std::wstring_view path, bool for_write);

// Creates the key and every missing parent (RegCreateKeyEx). 0 also when it already existed.
[[nodiscard]] uint32_t CreateKey(Hive hive, std::wstring_view path);

// Reads a value; ERROR_FILE_NOT_FOUND when the key or the value is missing. An empty name is the
// key's default value.
[[nodiscard]] uint32_t QueryValue(Hive hive, std::wstring_view path, std::wstring_view name,
                                  Value* out);

// Writes a value into an existing key (RegSetValueEx); ERROR_FILE_NOT_FOUND when the key is
// missing.
[[nodiscard]] uint32_t SetValue(Hive hive, std::wstring_view path, std::wstring_view name,
                                uint32_t type, const uint8_t* data, size_t size);

[[nodiscard]] uint32_t DeleteValue(Hive hive, std::wstring_view path, std::wstring_view name);

// Deletes a key without sub-keys, with its values (RegDeleteKey). ERROR_ACCESS_DENIED when it
// has sub-keys or refuses writes, ERROR_FILE_NOT_FOUND when missing; the hive root cannot be
// deleted (ERROR_ACCESS_DENIED).
[[nodiscard]] uint32_t DeleteKey(Hive hive, std::wstring_view path);

// The name of the index-th direct sub-key, in a stable order; ERROR_NO_MORE_ITEMS past the end.
// Only names that lead back to their row are listed (see above).
[[nodiscard]] uint32_t EnumKey(Hive hive, std::wstring_view path, uint32_t index,
                               std::wstring* name);

// The index-th value of a key; ERROR_NO_MORE_ITEMS past the end.
[[nodiscard]] uint32_t EnumValue(Hive hive, std::wstring_view path, uint32_t index,
                                 std::wstring* name, Value* out);

// Parses "HKLM\\path", "HKEY_CURRENT_USER\\path", "HKCR\\path" and the like. False when the hive
// is not known.
bool ParseKeyName(std::wstring_view full, Hive* hive, std::wstring* path);

// The name of a hive as used in the store and by tools ("HKLM", "HKCU", "HKCR").
const char* HiveName(Hive hive);

}  // namespace platform::registry
