/*
 * Converts text between wide strings, UTF-8, UTF-16LE and code pages, replacing what cannot be
 * represented instead of failing. UTF-8 and UTF-16 are coded by hand here, while other code pages
 * go through iconv with UTF-8 as the intermediate form, so both directions reuse the UTF-8
 * routines. Encoding to a code page works one character at a time; decoding tries the whole input
 * first and falls back to small pieces only when that fails. An empty result can therefore mean
 * empty input or a code page iconv cannot open.
 */
#include "platform/text_codec.h"

#include <iconv.h>

#include <cerrno>
#include <string>

#include "platform/machine.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Unicode scalar values are 0 to 0x10FFFF without the surrogates 0xD800 to 0xDFFF.
bool IsScalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// The lead byte carries the length and the top bits, and each following byte carries six more.
// U+4E2D takes the three-byte branch and becomes E4 B8 AD.
void AppendUtf8(std::string& out, char32_t c) {
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string IconvName(int code_page) {
  switch (code_page) {
    case 936:
      return "GBK";  // iconv's CP936 lacks a few code points that GBK has
    case 950:
      return "BIG5";
    case 932:
      return "SHIFT_JIS";
    case 949:
      return "CP949";
    case 20127:
      return "ASCII";
    case 28591:
      return "ISO-8859-1";
    default:
      return "CP" + std::to_string(code_page);
  }
}

// One iconv conversion object per call; iconv_t is not safe to share between threads.
class Converter {
 public:
  Converter(const std::string& to, const std::string& from)
      : cd_(iconv_open(to.c_str(), from.c_str())) {}
  ~Converter() {
    if (ok()) iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as -1 cast to iconv_t, not as null, so the destructor must test
  // this before closing.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  // Converts all of `in`; returns false on an invalid or unconvertible sequence.
  bool Convert(const char* in, size_t in_size, std::string* out) {
    // Returns the descriptor to its initial state, so a Convert that failed midway does not affect
    // the next one on the same object.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char buf[256];
    char* src = const_cast<char*>(in);
    size_t left = in_size;
    while (left > 0) {
      char* dst = buf;
      size_t room = sizeof(buf);
      size_t r = iconv(cd_, &src, &left, &dst, &room);
      // Output is appended before the error check, so out may hold partial text when false is
      // returned; the callers here then discard it.
      out->append(buf, static_cast<size_t>(dst - buf));
      // E2BIG means only that buf is full: src and left have already advanced, and the loop goes
      // on with an empty buffer. Other errors, including a sequence cut off at the end of the
      // input, stop the conversion.
      if (r == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    // A final call without input writes out what a stateful encoding still holds, such as the
    // sequence that returns to its initial shift state.
    char* dst = buf;
    size_t room = sizeof(buf);
    iconv(cd_, nullptr, nullptr, &dst, &room);
    out->append(buf, static_cast<size_t>(dst - buf));
    return true;
  }

 private:
  iconv_t cd_;
};

}  // namespace

std::wstring Utf8ToWideText(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  while (i < n) {
    const unsigned char b = byte(i);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte, which rules out overlong forms,
    // surrogates and code points above U+10FFFF.
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    char32_t c = b & (0x7F >> len);
    int k = 1;
    for (; k < len && i + k < n; ++k) {
      const unsigned char cb = byte(i + k);
      const bool ok = k == 1 ? (cb >= lo && cb <= hi) : (cb & 0xC0) == 0x80;
      if (!ok) break;
      c = (c << 6) | (cb & 0x3F);
    }
    if (k < len) {
      // One replacement for the longest valid prefix of a sequence.
      out.push_back(kReplacement);
      // Skips only the bytes that matched, so the one that broke the sequence is read afresh. E4
      // B8 41 gives one U+FFFD and then "A". k is at least 1, so the loop moves forward.
      i += static_cast<size_t>(k);
      continue;
    }
    out.push_back(static_cast<wchar_t>(c));
    i += static_cast<size_t>(len);
  }
  return out;
}

std::string WideToUtf8Text(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t c : w) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

std::vector<uint8_t> WideToUtf16Le(std::wstring_view w) {
  std::vector<uint8_t> out;
  out.reserve(w.size() * 2);
  auto put = [&](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u & 0xFF));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (wchar_t wc : w) {
    char32_t c = static_cast<char32_t>(wc);
    if (c > 0x10FFFF) c = kReplacement;
    if (c >= 0x10000) {
      // The remaining 20 bits are split into two halves of ten. U+1F600 becomes 0xF600, which
      // gives D83D and DE00.
      c -= 0x10000;
      put(static_cast<uint16_t>(0xD800 + (c >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(c));
    }
  }
  return out;
}

std::wstring Utf16LeToWide(const uint8_t* data, size_t size) {
  std::wstring out;
  const size_t units = size / 2;
  out.reserve(units);
  auto unit = [&](size_t k) { return static_cast<char32_t>(data[2 * k] | (data[2 * k + 1] << 8)); };
  for (size_t k = 0; k < units; ++k) {
    char32_t u = unit(k);
    // A high surrogate is joined only with a low one right after it. Otherwise it is replaced
    // alone and the next unit is examined on its own.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < units) {
      char32_t lo = unit(k + 1);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The reverse of the split in WideToUtf16Le: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
        // U+1F600.
        out.push_back(static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00)));
        ++k;
        continue;
      }
    }
    out.push_back(static_cast<wchar_t>((u >= 0xD800 && u <= 0xDFFF) ? kReplacement : u));
  }
  return out;
}

std::string WideToCodePage(std::wstring_view w, int code_page) {
  if (code_page == kCodePageUtf8) return WideToUtf8Text(w);
  Converter cv(IconvName(code_page), "UTF-8");
  if (!cv.ok()) return {};
  std::string out;
  // Character by character, so one unconvertible character becomes "?" and the rest survive.
  for (wchar_t c : w) {
    std::string one;
    AppendUtf8(one, static_cast<char32_t>(c));
    std::string converted;
    if (cv.Convert(one.data(), one.size(), &converted)) {
      out += converted;
    } else {
      out.push_back('?');
    }
  }
  return out;
}

std::wstring CodePageToWide(std::string_view bytes, int code_page) {
  if (code_page == kCodePageUtf8) return Utf8ToWideText(bytes);
  Converter cv("UTF-8", IconvName(code_page));
  if (!cv.ok()) return {};
  std::string utf8;
  // On failure the partial utf8 is dropped and decoding starts over from the first byte.
  if (cv.Convert(bytes.data(), bytes.size(), &utf8)) return Utf8ToWideText(utf8);
  // Slow path: decode what can be decoded, one replacement per undecodable byte.
  std::wstring out;
  size_t i = 0;
  while (i < bytes.size()) {
    bool done = false;
    // The shortest piece that converts wins, so a single-byte character is not swallowed with its
    // neighbour. A lone lead byte fails as incomplete and is tried again with one more byte, up to
    // four.
    for (size_t len = 1; len <= 4 && i + len <= bytes.size(); ++len) {
      std::string piece;
      // A piece that converts to nothing counts as no match, so a longer one is tried.
      if (cv.Convert(bytes.data() + i, len, &piece) && !piece.empty()) {
        out += Utf8ToWideText(piece);
        i += len;
        done = true;
        break;
      }
    }
    if (!done) {
      out.push_back(static_cast<wchar_t>(kReplacement));
      ++i;
    }
  }
  return out;
}

int AnsiCodePage() { return Machine()->ansi_code_page; }

}  // namespace platform
