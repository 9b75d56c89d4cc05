/*
 * Checks and converts text, creates folders, caches INI values and writes one log line for
 * requests. Text is tested byte by byte for UTF-8; what fails is converted from the ANSI code page
 * or, if that gives nothing usable, replaced by a fixed string. Folder paths are first brought to
 * single backslashes, then created one prefix at a time from the drive downwards. INI values live
 * in a cache keyed by path, section and key, where a stored value stays marked dirty until a flush
 * manages to write it.
 */
#include "zorvic/zorvic_utils.h"

#include <filesystem>

#include "platform/paths.h"
#include "platform/profile_ini.h"
#include "platform/system.h"
#include "platform/text_codec.h"
#include "zorvic/zorvic_log.h"
#include "zorvic/zorvic_request.h"

namespace Zorvic {
namespace {

constexpr const char* kInvalidText = "Invalid UTF-8 String";
// The count includes the terminating zero, hence the 258 characters a read can return.
constexpr size_t kIniBufferChars = 259;

bool InRange(unsigned char c, unsigned char low, unsigned char high) {
  return c >= low && c <= high;
}

// A path that has no native form counts as no directory, and the error_code overload turns a
// failed lookup into false instead of an exception.
bool IsDirectory(const std::wstring& windows_path) {
  const auto native = platform::ToNative(windows_path);
  std::error_code ec;
  return native && std::filesystem::is_directory(*native, ec);
}

bool MakeDirectory(const std::wstring& windows_path) {
  const auto native = platform::ToNative(windows_path);
  if (!native) return false;
  std::error_code ec;
  // create_directory returns false for a folder that already exists, so the second test keeps
  // success when another thread or process made it first.
  return std::filesystem::create_directory(*native, ec) ||
         std::filesystem::is_directory(*native, ec);
}

}  // namespace

// The lead byte fixes how many bytes follow and which range the second one may take; later bytes
// are always 80..BF. For E2 82 AC, extra is 2, 82 and AC pass, and i moves on by 3. An empty text
// is valid.
bool Utf8String::IsValid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    size_t extra = 0;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (c <= 0x7F) {
      ++i;
      continue;
    } else if (InRange(c, 0xC2, 0xDF)) {
      extra = 1;
    } else if (c == 0xE0) {
      extra = 2;
      // E0 followed by 80..9F would be an overlong form of a code point below U+0800.
      low = 0xA0;
    } else if (InRange(c, 0xE1, 0xEC) || InRange(c, 0xEE, 0xEF)) {
      extra = 2;
    } else if (c == 0xED) {
      extra = 2;
      // ED followed by A0..BF would encode the surrogates U+D800..U+DFFF.
      high = 0x9F;
    } else if (c == 0xF0) {
      extra = 3;
      // F0 followed by 80..8F would be an overlong form of a code point below U+10000.
      low = 0x90;
    } else if (InRange(c, 0xF1, 0xF3)) {
      extra = 3;
    } else if (c == 0xF4) {
      extra = 3;
      // F4 followed by 90 or more would lie above U+10FFFF.
      high = 0x8F;
    } else {
      return false;  // stray continuation bytes, C0, C1 and F5..FF
    }
    // n - i still counts the lead byte, so extra + 1 bytes are needed. A text ending in E2 82 has
    // 2 left with extra 2 and fails here, before the reads below could pass its end.
    if (n - i <= extra) return false;
    if (!InRange(p[i + 1], low, high)) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (!InRange(p[i + k], 0x80, 0xBF)) return false;
    }
    i += extra + 1;
  }
  return true;
}

// Steps by lead bytes alone, so the count is exact just for text that passed IsValid. For 61 E2 82
// AC it steps 1, then 3, and returns 2.
int64_t Utf8String::CodePointCount(std::string_view text) {
  int64_t count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xF8) == 0xF0) {
      i += 4;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return count;
}

void Utf8String::Assign(std::string_view text) {
  // The check comes before either member changes, which is what keeps the old text and its count
  // together when it throws.
  if (!IsValid(text)) throw std::invalid_argument("Invalid UTF-8 string\n");
  text_.assign(text);
  code_points_ = CodePointCount(text_);
}

std::string EnsureUtf8(const std::string& text) {
  if (text.empty() || Utf8String::IsValid(text)) return text;
  // Narrow texts that are not UTF-8 are taken to be in the ANSI code page, as Windows programs
  // hand them over. The conversion is not cut to a buffer: every character is kept.
  const std::string_view up_to_zero(text.c_str());
  const std::string converted =
      platform::WideToUtf8Text(platform::CodePageToWide(up_to_zero, platform::AnsiCodePage()));
  if (converted.empty() || !Utf8String::IsValid(converted)) return kInvalidText;
  return converted;
}

void MergeParams(Params& destination, const Params& source, bool validate) {
  // A key present in both maps takes the source's value; other pairs of the destination stay.
  for (const auto& [key, value] : source) destination[key] = validate ? EnsureUtf8(value) : value;
}

std::wstring ToWide(const char* text, int64_t length) {
  if (!text) return {};
  // With a length given, zero bytes inside the text are kept; a negative length stops at the first
  // one.
  const std::string_view view =
      length < 0 ? std::string_view(text) : std::string_view(text, static_cast<size_t>(length));
  return platform::Utf8ToWideText(view);
}

std::string ToNarrow(const wchar_t* text, int64_t length) {
  if (!text) return {};
  const std::wstring_view view =
      length < 0 ? std::wstring_view(text) : std::wstring_view(text, static_cast<size_t>(length));
  return platform::WideToUtf8Text(view);
}

std::wstring NormalizeBackslashes(std::wstring path) {
  for (auto& c : path) {
    if (c == L'/') c = L'\\';
  }
  std::wstring out;
  out.reserve(path.size());
  // "C:/a//b" arrives here as "C:\a\\b" and leaves as "C:\a\b".
  for (wchar_t c : path) {
    if (c == L'\\' && !out.empty() && out.back() == L'\\') continue;
    out.push_back(c);
  }
  return out;
}

std::wstring AppendBackslash(std::wstring path) {
  if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
  return path;
}

bool CreateDirectoryTree(const std::wstring& path) {
  if (path.empty()) return false;
  const std::wstring normalized = NormalizeBackslashes(path);
  const size_t first = normalized.find(L'\\');
  if (first == std::wstring::npos || first < 2) return false;
  // The added backslash makes the last folder end at a separator too. For "C:\a\b" the loop stops
  // at 2, 4 and 6 and handles "C:", "C:\a" and "C:\a\b"; without it, b would never be made.
  const std::wstring normal = AppendBackslash(normalized);
  for (size_t at = first; at != std::wstring::npos; at = normal.find(L'\\', at + 1)) {
    const std::wstring folder = normal.substr(0, at);
    if (!IsDirectory(folder) && !MakeDirectory(folder)) return false;
  }
  return true;
}

bool CreateParentDirectory(const std::wstring& file_path) {
  const std::wstring normal = NormalizeBackslashes(file_path);
  const size_t last = normal.rfind(L'\\');
  return CreateDirectoryTree(last == std::wstring::npos ? std::wstring() : normal.substr(0, last));
}

std::wstring GetRoamingAppDataDir() {
  const std::wstring folder = platform::GetKnownFolder(platform::KnownFolder::kRoamingAppData);
  // The path is returned even when the folder could not be made; an empty result means the system
  // named none.
  if (!folder.empty() && !IsDirectory(folder)) CreateDirectoryTree(folder);
  return folder;
}

std::wstring GetExeFileName() {
  const std::wstring path = platform::ModuleFileName();
  const size_t last = path.find_last_of(L"\\/");
  return last == std::wstring::npos ? path : path.substr(last + 1);
}

IniStore& IniStore::Instance() {
  // Never destroyed: reports may still come from detached threads while the process exits.
  static IniStore* store = new IniStore();
  return *store;
}

std::wstring IniStore::Read(const std::wstring& path, const std::wstring& section,
                            const std::wstring& key, const std::wstring& default_value) {
  std::lock_guard lock(mutex_);
  auto& keys = cache_[path][section];
  if (auto it = keys.find(key); it != keys.end()) return it->second.text;
  std::wstring value = path.empty() ? default_value
                                    : platform::GetPrivateProfileString(section, key, default_value,
                                                                        kIniBufferChars, path);
  // A default is cached like a value from the file, so a later read of the same key with another
  // default still gets the first one. It is not dirty, so Flush leaves it alone.
  keys[key] = Value{value, false};
  return value;
}

void IniStore::Store(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                     const std::wstring& value) {
  std::lock_guard lock(mutex_);
  // The entry is marked dirty even when the text is unchanged, and the file is not touched here.
  cache_[path][section][key] = Value{value, true};
}

void IniStore::Flush() {
  std::lock_guard lock(mutex_);
  for (auto& [path, sections] : cache_) {
    if (path.empty()) continue;  // a cache without a file: nothing to write to
    for (auto& [section, keys] : sections) {
      for (auto& [key, value] : keys) {
        if (!value.dirty) continue;
        // The writer is made at the first dirty value of a path, so files that were only read
        // never get one.
        auto& writer = writers_[path];
        if (!writer) writer = std::make_unique<platform::ProfileWriter>(path);
        if (writer->Write(section, key, value.text)) value.dirty = false;
      }
    }
  }
}

namespace utils {

void LogRequest(const char* label, const std::shared_ptr<ZorvicRequest>& request) {
  if (!LogEnabled() || !request) return;
  // The lookups work on a copy of the parameters; a key that is missing is logged as empty text.
  const Params params = request->params;
  auto param = [&params](const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
  };
  ZLOG(kLogInfo, "utils::LogRequest")
      << label << ", event_code=" << request->event_code << ", log_id=" << param("log_id")
      << ", event_time=" << param("event_time")
      << ", report_count=" << static_cast<uint32_t>(request->attempts);
}

}  // namespace utils

}  // namespace Zorvic
