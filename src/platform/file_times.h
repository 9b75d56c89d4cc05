// The creation time of a file or folder, as GetFileAttributesExW reports it: the birth time the
// file system keeps (statx), else the time of its last modification where the file system keeps
// no birth time.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace platform {

// Seconds since 1970-01-01 UTC; empty when the path does not exist.
std::optional<int64_t> FileCreationTime(const std::filesystem::path& path);

}  // namespace platform
