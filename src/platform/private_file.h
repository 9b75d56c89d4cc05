// Files that only their owner may read or write, for the telemetry client's log, request store
// and counter files: created with mode 0600, tightened to it when found wider, and never opened
// through a symbolic link, so another local user can neither read them nor redirect them. Unlike
// native_files.h, these also read, and refuse anything at the path that is not a regular file.
//
// Thread-safe: the functions work on their arguments only.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// Opens the file for appending, creating it owner-only when missing (close-on-exec). Null when
// the path is a symbolic link or not a regular file, or it cannot be opened.
std::FILE* OpenPrivateAppend(const std::filesystem::path& path);

// Makes sure a regular owner-only file exists at the path (created empty when missing). False
// when the path is a symbolic link or something other than a regular file, or on failure.
bool EnsurePrivateFile(const std::filesystem::path& path);

// The whole content of the file; empty optional when it is missing, a symbolic link, not a
// regular file or unreadable.
std::optional<std::string> ReadPrivateFile(const std::filesystem::path& path);

// Opens the file with the open flags `flags` (O_CREAT creates it owner-only), close-on-exec; -1
// when the path is a symbolic link or not a regular file, or it cannot be opened. The caller
// closes the descriptor.
int OpenPrivateFile(const std::filesystem::path& path, int flags);

// The whole content of an open file, read from its start whatever its offset; empty optional
// on a read error.
std::optional<std::string> ReadOpenFile(int fd);

// Replaces the file's content: writes a new owner-only file beside it and renames it over the
// old one, so a reader or a crash sees the old content or the new, never a mix. False (the old
// content kept) on failure.
bool ReplacePrivateFile(const std::filesystem::path& path, const std::string& content);

// The size of a regular file, not following a symbolic link; -1 when there is none.
int64_t PrivateFileSize(const std::filesystem::path& path);

}  // namespace platform
