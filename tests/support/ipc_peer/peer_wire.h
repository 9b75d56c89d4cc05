// The test payloads that messaging peers exchange: a byte pattern a receiver can check for
// completeness without knowing its length in advance, and a digest to compare with the sender's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer_wire {

// Byte 0 is the seed; every later byte follows from it and its position.
inline std::string Pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i == 0 ? seed : (seed + i * 7 + (i >> 8) * 13) & 0xFF);
  }
  return bytes;
}

inline bool IsWhole(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (size == 0) return false;
  const unsigned seed = p[0];
  for (size_t i = 1; i < size; ++i) {
    if (p[i] != ((seed + i * 7 + (i >> 8) * 13) & 0xFF)) return false;
  }
  return true;
}

inline uint64_t Hash(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace peer_wire
