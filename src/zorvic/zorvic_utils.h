// Small services the telemetry client's parts share: keeping every parameter value valid UTF-8,
// UTF-8 and UTF-16 conversions, folder functions on Windows-form paths, the process-wide cache
// over the INI profile functions that holds the counter files, and the one-line log of a
// request's progress.
//
// Thread-safe: the free functions work on their arguments only; IniStore holds its own lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/profile_ini.h"

namespace Zorvic {

class ZorvicRequest;

// A text that always holds well-formed UTF-8 (the Unicode Standard's table of well-formed byte
// sequences: no overlong forms, no surrogates, nothing above U+10FFFF), with its code points
// counted.
class Utf8String {
 public:
  static bool IsValid(std::string_view text);
  static int64_t CodePointCount(std::string_view text);

  // Takes the text; throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the old
  // content when it is not valid.
  void Assign(std::string_view text);

  const std::string& str() const { return text_; }
  int64_t code_points() const { return code_points_; }

 private:
  std::string text_;
  int64_t code_points_ = 0;
};

// The text itself when it is valid UTF-8; otherwise the text up to its first zero byte read in
// the machine's ANSI code page and written as UTF-8; "Invalid UTF-8 String" when that leaves
// nothing. Never throws.
std::string EnsureUtf8(const std::string& text);

using Params = std::map<std::string, std::string>;

// destination[key] := value (through EnsureUtf8 when `validate`) for every pair of `source`.
void MergeParams(Params& destination, const Params& source, bool validate);

// UTF-8 to UTF-16 text and back; a length of -1 reads up to the terminating zero.
std::wstring ToWide(const char* text, int64_t length = -1);
std::string ToNarrow(const wchar_t* text, int64_t length = -1);
inline std::wstring ToWide(const std::string& text) {
  return ToWide(text.data(), static_cast<int64_t>(text.size()));
}
inline std::string ToNarrow(const std::wstring& text) {
  return ToNarrow(text.data(), static_cast<int64_t>(text.size()));
}

// Every "/" becomes "\", then runs of backslashes become one.
std::wstring NormalizeBackslashes(std::wstring path);
// Appends "\" unless the text ends with one.
std::wstring AppendBackslash(std::wstring path);
// Creates every missing folder of a Windows-form path ("C:\a\b"). False for a path without a
// backslash at index 2 or later, or at the first folder that cannot be made.
bool CreateDirectoryTree(const std::wstring& path);
// CreateDirectoryTree of the folder above a file path.
bool CreateParentDirectory(const std::wstring& file_path);
// The user's roaming application-data folder, created when missing.
std::wstring GetRoamingAppDataDir();
// The executable's own file name without folder; empty when the system cannot tell it.
std::wstring GetExeFileName();

// The process-wide cache over the INI profile functions. A value is read from its file once per
// process; later reads take the cache. Writes go to the cache and reach the file at the next
// Flush, which keeps each written file open and edits it in place (Report flushes at every
// call).
class IniStore {
 public:
  static IniStore& Instance();
  IniStore(const IniStore&) = delete;
  IniStore& operator=(const IniStore&) = delete;

  // The store's lock; it may be taken again by its holder, so a caller can hold it around a
  // read, its own update and a flush.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mutex_); }

  // The cached value, or the file's value (at most 258 characters; `default_value` when the
  // file, section or key is missing), which is cached.
  std::wstring Read(const std::wstring& path, const std::wstring& section, const std::wstring& key,
                    const std::wstring& default_value);
  // Sets the cached value; the next Flush writes it.
  void Store(const std::wstring& path, const std::wstring& section, const std::wstring& key,
             const std::wstring& value);
  // Writes every value stored since the last flush. Values that were only read are not written
  // back, so a newer value another program wrote meanwhile is kept. A write that fails is tried
  // again at the next flush.
  void Flush();

 private:
  IniStore() = default;
  struct Value {
    std::wstring text;
    bool dirty = false;
  };
  std::recursive_mutex mutex_;
  std::map<std::wstring, std::map<std::wstring, std::map<std::wstring, Value>>> cache_;
  std::map<std::wstring, std::unique_ptr<platform::ProfileWriter>> writers_;
};

namespace utils {

// One Info line: "<label>, event_code=..., log_id=..., event_time=..., report_count=<n>".
void LogRequest(const char* label, const std::shared_ptr<ZorvicRequest>& request);

}  // namespace utils

}  // namespace Zorvic
