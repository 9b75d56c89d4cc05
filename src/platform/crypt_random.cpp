/*
 * Asks getrandom for the bytes still missing until the buffer is full; an interrupted call is
 * repeated, and a zero size succeeds at once.
 */
#include "platform/crypt_random.h"

#include <sys/random.h>

#include <cerrno>

namespace platform {

bool CryptGenRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
