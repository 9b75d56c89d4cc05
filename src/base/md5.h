// MD5 (RFC 1321) of memory blocks and files, written as 32 upper-case hexadecimal characters.
// Used for the install-config trailer check and the component archive check.
//
// Stateless apart from the caller's context; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>

namespace base {

struct Md5Context {
  uint32_t state[4];   // A, B, C, D
  uint32_t count[2];   // message length in bits, low word first
  uint8_t buffer[64];  // the partial block
};

void Md5Init(Md5Context* context);
void Md5Update(Md5Context* context, const uint8_t* input, uint32_t length);
// Writes the 16-byte digest and clears the context.
void Md5Final(uint8_t digest[16], Md5Context* context);
void Md5Transform(uint32_t state[4], const uint8_t block[64]);

// MD5 of a memory block (below 4 GiB) in upper-case hexadecimal.
std::string Md5Hex(const void* bytes, uint32_t length);

// MD5 of a file (Windows-form path) read in blocks of 64 KiB, so any size is digested
// in bounded memory. "null" when the file cannot be opened.
std::string FileMd5Hex(const std::wstring& path);

}  // namespace base
