// FileHandle: one open file of the host, for code that copies files it must not be tricked by:
// the Linux implementation of CreateFileW with the reparse-point flag (a link is opened as itself,
// never followed) and with CREATE_NEW (nothing at the name is ever replaced or written through).
//
// Thread-safe: the open functions keep no state; one handle is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace platform {

class FileHandle {
 public:
  FileHandle() = default;
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // An existing regular file, for reading. Not open (is_open() false) when the last component
  // is a symbolic link, or names a folder, a device or a pipe (an open never blocks on one).
  static FileHandle OpenRegularForRead(const std::filesystem::path& native);
  // A new owner-only file, for writing. Not open when anything, a link included, is at the name
  // already, or it cannot be created.
  static FileHandle CreateNew(const std::filesystem::path& native);

  bool is_open() const { return fd_ >= 0; }
  // The size when the file was opened.
  uint64_t size() const { return size_; }

  // Up to `length` bytes; 0 at the end of the file, -1 on a read error.
  int64_t Read(char* buffer, size_t length);
  // Moves to `offset` from the start; false when it cannot.
  bool Seek(uint64_t offset);
  // All of `bytes`; false when the file takes less (a full disk).
  bool Write(std::string_view bytes);
  // Closes the file; false when the close reported a write error. Does nothing when not open.
  bool Close();

 private:
  explicit FileHandle(int fd, uint64_t size) : fd_(fd), size_(size) {}

  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace platform
