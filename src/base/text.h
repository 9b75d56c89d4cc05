// Text helpers shared by every subsystem: conversions between UTF-8, wide (UTF-16 on Windows)
// and the machine's ANSI code page, upper-case hexadecimal, and case-insensitive substring tests.
//
// Stateless, never throw for bad input, safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// UTF-8 to wide; malformed sequences become U+FFFD. Empty input gives an empty result.
std::wstring Utf8ToWide(const char* text, size_t length);
std::wstring Utf8ToWide(std::string_view text);

// Wide to UTF-8. Empty input gives an empty result.
std::string WideToUtf8(const wchar_t* text, size_t length);
std::string WideToUtf8(std::wstring_view text);

// Wide to the machine's ANSI code page; characters it cannot hold become "?".
std::string WideToAnsi(const wchar_t* text, size_t length);
std::string WideToAnsi(std::wstring_view text);

// Upper-case hexadecimal, two digits per byte, high nibble first.
std::string HexEncode(const void* bytes, size_t length);

// True when `pattern` occurs in `text`, folding only the ASCII letters A-Z. An empty pattern
// occurs in every text.
bool ContainsNoCase(const std::wstring& text, const wchar_t* pattern);
bool ContainsNoCase(const std::wstring& text, const std::wstring& pattern);
bool ContainsNoCase(const std::string& text, const std::string& pattern);

// True when the two texts are equal, folding only the ASCII letters A-Z.
bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace base
