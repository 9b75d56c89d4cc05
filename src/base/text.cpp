/*
 * Converts text between encodings and compares it without regard to ASCII case. The string_view
 * overloads forward to the pointer-and-length ones, where null, empty and oversized input is
 * turned away before the platform converters run. The substring tests share one template for
 * narrow and wide text.
 */
#include "base/text.h"

#include <algorithm>
#include <climits>

#include "platform/text_codec.h"

namespace base {

namespace {

// The system's converters take a 32-bit signed count; longer or empty input converts to nothing.
bool UsableLength(size_t length) { return length > 0 && length <= static_cast<size_t>(INT_MAX); }

template <typename Char>
std::basic_string<Char> FoldAscii(std::basic_string<Char> s) {
  for (Char& c : s) {
    // Characters outside A-Z pass through unchanged, so UTF-8 multi-byte sequences stay intact and
    // the length never changes.
    if (c >= 'A' && c <= 'Z') c = static_cast<Char>(c - 'A' + 'a');
  }
  return s;
}

template <typename Char>
bool Contains(const std::basic_string<Char>& text, const std::basic_string<Char>& pattern) {
  if (pattern.empty()) return true;
  // Spares folding two copies when the pattern cannot fit.
  if (pattern.size() > text.size()) return false;
  return FoldAscii(text).find(FoldAscii(pattern)) != std::basic_string<Char>::npos;
}

}  // namespace

std::wstring Utf8ToWide(const char* text, size_t length) {
  if (!text || !UsableLength(length)) return {};
  return platform::Utf8ToWideText(std::string_view(text, length));
}

std::wstring Utf8ToWide(std::string_view text) { return Utf8ToWide(text.data(), text.size()); }

std::string WideToUtf8(const wchar_t* text, size_t length) {
  if (!text || !UsableLength(length)) return {};
  return platform::WideToUtf8Text(std::wstring_view(text, length));
}

std::string WideToUtf8(std::wstring_view text) { return WideToUtf8(text.data(), text.size()); }

std::string WideToAnsi(const wchar_t* text, size_t length) {
  if (!text || !UsableLength(length)) return {};
  return platform::WideToCodePage(std::wstring_view(text, length), platform::AnsiCodePage());
}

std::string WideToAnsi(std::wstring_view text) { return WideToAnsi(text.data(), text.size()); }

std::string HexEncode(const void* bytes, size_t length) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Sized up front, two digits per byte; with length 0 the loop never runs and bytes is not read.
  // Byte i fills positions 2i and 2i+1, so 0x3F as the second byte puts '3' at 2 and 'F' at 3.
  std::string out(length * 2, '0');
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0x0F];
  }
  return out;
}

bool ContainsNoCase(const std::wstring& text, const wchar_t* pattern) {
  // A null pattern is treated as empty and therefore matches every text.
  return ContainsNoCase(text, std::wstring(pattern ? pattern : L""));
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& pattern) {
  return Contains(text, pattern);
}

bool ContainsNoCase(const std::string& text, const std::string& pattern) {
  return Contains(text, pattern);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  const auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  // Must come before the loop, which indexes b by the length of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace base
