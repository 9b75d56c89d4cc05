// INI profile files, the Linux implementation of GetPrivateProfileStringW and
// WritePrivateProfileStringW. The file is named by a Windows-form path and holds UTF-8 text:
// "[section]" lines and "key=value" lines beneath them. Section and key names compare without
// regard to ASCII case, as on Windows; blanks around names and values are not part of them.
//
// WritePrivateProfileString replaces the file whole (owner-only, never through a symbolic link),
// so a reader in another process sees the old file or the new one. ProfileWriter, for values
// written at a high rate, edits the file in place under an exclusive lock instead, which a read
// here waits for. Two writers at the same moment may lose one write, as with the Windows
// functions.
//
// Thread-safe: the functions work on their arguments only; a ProfileWriter is used by one thread
// at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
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

// One INI file held open for repeated writes (the telemetry counters, written at every report).
// A write reads the open file, sets the value and writes the text back over it, so it costs two
// calls on an open descriptor instead of creating and renaming a file: it never waits for the
// disk, and once it returns the value survives a kill of the process. A text shorter than the
// file is padded with empty lines, so no state of the file is ever cut short; a file that another
// writer replaced or removed is opened again, and one larger than a page (which a kill could
// leave half written) is replaced whole as WritePrivateProfileString does.
class ProfileWriter {
 public:
  explicit ProfileWriter(std::wstring file) : file_(std::move(file)) {}
  ~ProfileWriter();
  ProfileWriter(const ProfileWriter&) = delete;
  ProfileWriter& operator=(const ProfileWriter&) = delete;

  // As WritePrivateProfileString, into this writer's file.
  [[nodiscard]] bool Write(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value);

 private:
  bool EnsureOpen();
  void Close();

  const std::wstring file_;
  std::filesystem::path native_;
  int fd_ = -1;
  uint64_t device_ = 0;
  uint64_t inode_ = 0;
};

}  // namespace platform
