// Random bytes for keys, the Linux implementation of CryptAcquireContext with the base RSA provider
// and CryptGenRandom: the kernel's random source (getrandom), which blocks only until the kernel's
// pool is first seeded at boot.
//
// Thread-safe.
#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with `size` random bytes; false (the buffer's content undefined) when the
// random source fails.
[[nodiscard]] bool CryptGenRandom(void* buffer, size_t size);

}  // namespace platform
