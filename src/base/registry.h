// Typed registry reads and writes on the native 64-bit view, as the whole program uses them.
// Reads give the caller's default on every failure (missing key or value, wrong type, odd or
// short data); writes create missing keys and return whether the value was written. Numbers are
// REG_QWORD. Nothing here logs.
//
// Safe for concurrent use from any thread; the last write wins.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry_store.h"

namespace base {

using HKEY = platform::registry::Hive;
inline constexpr HKEY HKEY_LOCAL_MACHINE = platform::registry::Hive::kLocalMachine;
inline constexpr HKEY HKEY_CURRENT_USER = platform::registry::Hive::kCurrentUser;
inline constexpr HKEY HKEY_CLASSES_ROOT = platform::registry::Hive::kClassesRoot;

// A REG_SZ or REG_EXPAND_SZ value (unexpanded) up to its first NUL; `default_value` when the
// value is missing, of another type, shorter than one character, of odd size, or not
// NUL-terminated.
std::wstring RegReadString(HKEY hive, const std::wstring& key, const std::wstring& name,
                           const std::wstring& default_value);

// A REG_QWORD value; `default_value` on any failure, other types and values longer than 8 bytes.
uint64_t RegReadQword(HKEY hive, const std::wstring& key, const std::wstring& name,
                      uint64_t default_value);

// True when HKEY_LOCAL_MACHINE holds a REG_QWORD value of that name.
bool RegHasQwordValue(const std::wstring& key, const std::wstring& name);

// Writes REG_SZ (the text up to its first NUL, plus the NUL). With an empty name and empty text
// it only makes sure the key exists.
bool RegWriteString(HKEY hive, const std::wstring& key, const std::wstring& name,
                    const std::wstring& value);

bool RegWriteQword(HKEY hive, const std::wstring& key, const std::wstring& name, uint64_t value);

// Deletes the key with every sub-key. True when the key is gone afterwards (a missing key counts
// as deleted). An empty key path is refused (false): it would name the whole hive.
bool RegDeleteTreeRecursive(HKEY hive, const std::wstring& key);

}  // namespace base
