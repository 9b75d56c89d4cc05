// Conversions between the encodings the Windows calls use: UTF-8, UTF-16LE bytes (the registry's
// form), wide strings (UTF-32 on this platform, holding what Windows holds as UTF-16) and the
// machine's ANSI code page through iconv: the Linux implementation of MultiByteToWideChar and
// WideCharToMultiByte.
//
// Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

inline constexpr int kCodePageUtf8 = 65001;

// UTF-8 to wide; malformed sequences become U+FFFD, as the system's converter does.
std::wstring Utf8ToWideText(std::string_view utf8);
// Wide to UTF-8; code points that are not scalar values become U+FFFD.
std::string WideToUtf8Text(std::wstring_view wide);

// Wide to UTF-16LE bytes (surrogate pairs above U+FFFF), without a terminator.
std::vector<uint8_t> WideToUtf16Le(std::wstring_view wide);
// UTF-16LE bytes to wide; an odd trailing byte is ignored, lone surrogates become U+FFFD.
std::wstring Utf16LeToWide(const uint8_t* data, size_t size);

// Wide to the given code page (ANSI code pages through iconv, 65001 as UTF-8). Characters the
// code page cannot hold become its default character "?". Empty on an unknown code page.
std::string WideToCodePage(std::wstring_view wide, int code_page);
// The given code page to wide; undecodable bytes become U+FFFD.
std::wstring CodePageToWide(std::string_view bytes, int code_page);

// The machine's ANSI code page (machine.json "ansi_code_page", default 936).
int AnsiCodePage();

}  // namespace platform
