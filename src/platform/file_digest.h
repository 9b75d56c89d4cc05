// SHA-256 digests of open files, for the checks that must read the very descriptor they then use
// (a library loaded through it, a program made executable through it), so a file swapped in after
// the check is never the one that counts.
//
// Thread-safe: no shared state.
#pragma once

#include <string>

namespace platform {

// The SHA-256 of what `fd` holds from its current offset to its end, in lower-case hexadecimal;
// empty when a read or the digest fails. Leaves the offset at the end.
std::string Sha256HexOfDescriptor(int fd);

// The SHA-256 of a native file in lower-case hexadecimal; empty when it cannot be read.
std::string FileSha256Hex(const std::string& native_path);

}  // namespace platform
