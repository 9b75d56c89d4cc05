// File and text helpers shared by the downloader. Paths are native UTF-8 paths with "/" as the
// separator; whatever touches the disk goes through the given Env.
//
// Thread-safe: no shared state.
#pragma once

#include <cstdint>
#include <string>

#include "segdl/env.h"

namespace segdl {

// The text before the last "/"; empty when there is none.
std::string GetParentDirectory(const std::string& path);

// The folder that holds `path`: its parent, "/" for a file in the root folder, "." for a bare
// file name.
std::string FolderOf(const std::string& path);

// The text after the last "/" (the whole text when there is none).
std::string GetFileName(const std::string& path);

// Reads the whole file, opened as `mode` says, into `bytes`. False when it cannot be opened or
// read (a folder included) or holds more than `max_bytes`; `bytes` is then unspecified.
[[nodiscard]] bool ReadWholeFile(Env* env, const std::string& path, std::string* bytes,
                                 OpenMode mode = OpenMode::kRead, int64_t max_bytes = INT64_MAX);

// Replaces whatever stands at `path` (a link is removed, never followed) by a new file holding
// `bytes`, and returns once they are on disk. False when any step fails.
[[nodiscard]] bool WriteFileDurably(Env* env, const std::string& path, const std::string& bytes);

// Turns `path` into an absolute, normalised path in `full_path`, relative paths against the
// working folder. Fails for an empty file name (a path ending in "/") and for a file name
// containing any of  " * : < > ? \ |  so that names stay valid on every system the product runs
// on.
[[nodiscard]] bool MakeFullPath(Env* env, const std::string& path, std::string* full_path);

// A copy with A to Z turned into a to z; other bytes unchanged.
std::string ToLowerAscii(const std::string& text);

// True when both texts have the same length and equal bytes after ToLowerAscii.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace segdl
