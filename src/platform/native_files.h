// Files and folders the layer makes on the host for the machine: owner-only whatever the
// caller's umask, and never written through a symbolic link in their last component, so a link
// planted where the installer writes cannot send its bytes elsewhere.
//
// Thread-safe; the functions keep no state.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string_view>

namespace platform {

// open(2) for a file the program writes: `flags` (O_WRONLY, O_RDWR, O_APPEND, O_TRUNC, O_CREAT,
// ...) with O_NOFOLLOW and O_CLOEXEC added; a new file is created 0600. -1 with errno set
// (ELOOP when the last component is a symbolic link).
[[nodiscard]] int OpenForWrite(const std::filesystem::path& path, int flags);

// The same as a stdio stream: `append` adds to the end, else the file is truncated. Null with
// errno set.
[[nodiscard]] std::FILE* OpenStreamForWrite(const std::filesystem::path& path, bool append);

// Writes all of `bytes` to `fd`, going on after short and interrupted writes. False (errno set)
// when the file takes less.
[[nodiscard]] bool WriteAll(int fd, std::string_view bytes);

// Creates `path` and every missing parent, each folder it makes 0700. Folders that exist keep
// their mode. True when a folder (or a link to one) is there afterwards.
bool CreateOwnerOnlyFolders(const std::filesystem::path& path);

}  // namespace platform
