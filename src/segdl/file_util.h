// File and text helpers shared by the downloader. Paths are native UTF-8 paths with "/" as the
// separator.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>

namespace segdl {

// Creates the folder and every missing parent. True for an empty path and when the folder
// exists afterwards; false when a part of the path is a file or a folder cannot be made.
bool CreateDirectories(const std::string& path);

// The text before the last "/"; empty when there is none.
std::string GetParentDirectory(const std::string& path);

// The text after the last "/" (the whole text when there is none).
std::string GetFileName(const std::string& path);

// Creates the parent folder when missing, then creates or opens the file keeping its contents
// and makes it exactly `size` bytes long (shortening or lengthening it) with the space reserved
// on disk, so that running out of space shows here rather than in the middle of a transfer.
// False, with errno set, when any step fails.
bool CreateFixedSizeFile(const std::string& path, int64_t size);

// Reads the whole file into `bytes`. False when it cannot be opened or read (a folder
// included); `bytes` is then unspecified.
bool ReadWholeFile(const std::string& path, std::string* bytes);

// Creates or empties the file and writes `bytes` into it. False when any step fails.
bool WriteWholeFile(const std::string& path, const std::string& bytes);

// Turns `path` into an absolute, normalised path in `full_path`. Fails for an empty file name
// (a path ending in "/") and for a file name containing any of  " * : < > ? \ |  so that
// names stay valid on every system the product runs on.
bool MakeFullPath(const std::string& path, std::string* full_path);

// A copy with A to Z turned into a to z; other bytes unchanged.
std::string ToLowerAscii(const std::string& text);

// True when both texts have the same length and equal bytes after ToLowerAscii.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace segdl
