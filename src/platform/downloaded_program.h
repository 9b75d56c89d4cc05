// A program this process downloaded and is about to start (the newer installer of the
// self-update): the checks that make sure the file started is the file that was vouched for.
// It must lie in a folder that only this user (or the system) can change, be a plain file of
// this user, and have the SHA-256 digest it was announced with; then it is made executable by
// its owner only. The digest is taken from the same open file that is made executable, and the
// folder's privacy keeps anyone else from swapping it before it starts.
//
// Thread-safe; no state.
#pragma once

#include <filesystem>
#include <string>

namespace platform {

enum class ProgramCheck {
  kOk,
  kFolderNotPrivate,  // the folder, or one above it, can be changed by another user
  kNotAPlainFile,     // missing, a link, a device, another user's, or linked twice
  kDigestMismatch,    // its SHA-256 is not the announced one (or none was announced)
};

// Whether `folder` and every folder above it can be changed only by this user or the system:
// each is a real folder owned by the effective user or by root, and none is writable by group
// or others, except root-owned sticky folders such as /tmp above this user's own.
bool IsPrivateFolder(const std::filesystem::path& folder);

// Runs the checks above on the file at `path` against `sha256_hex` (64 hexadecimal digits, of
// either case) and, when they pass, sets its mode to 0700.
ProgramCheck CheckDownloadedProgram(const std::filesystem::path& path,
                                    const std::string& sha256_hex);

}  // namespace platform
