// Which files the probes may run or load: the product's programs and libraries are only ever
// used by their absolute path, and only when no other account could have changed them. Also
// where the installer's own helper programs live (TOLVANE_LIBEXEC_DIR, fixed when it is built).
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// True for a regular file (not a symbolic link) that is owned by the effective user or by root
// and is writable neither by its group nor by others.
bool IsTrustedRegularFile(const std::filesystem::path& path);
// The same test for a file already opened (without following links) as descriptor `fd`.
bool IsTrustedOpenFile(int fd);

// The absolute path of the installer's helper program `name` in the helper folder; empty when
// it is missing or not trusted.
std::optional<std::filesystem::path> HelperProgram(const std::string& name);

}  // namespace platform
