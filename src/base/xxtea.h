// The XXTEA cipher (Corrected Block TEA) with a length word, and its base64 text form; the
// configuration store keeps encrypted values this way.
//
// Keys are 16 bytes taken from the key text up to its first zero byte (shorter keys zero-filled,
// longer ones cut). Stateless and safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

// The block cipher itself over n 32-bit words (n >= 2; a single word stays unchanged).
void XxteaEncryptBlock(uint32_t* words, size_t n, const uint32_t key[4]);
void XxteaDecryptBlock(uint32_t* words, size_t n, const uint32_t key[4]);

// Enciphers `length` bytes. Returns a buffer of *out_length + 1 bytes (the last one zero) that
// the caller releases with free(), or null for empty input or when memory runs out.
uint8_t* XxteaEncrypt(const uint8_t* data, size_t length, const char* key, size_t* out_length);

// Deciphers; null when the input is empty, the length word is out of range, or memory runs out.
// The buffer holds *out_length + 1 bytes, the last one zero; release it with free().
uint8_t* XxteaDecrypt(const uint8_t* data, size_t length, const char* key, size_t* out_length);

// Base64 of the cipher text of `plain`; empty when `plain` is empty or enciphering fails.
std::string XxteaEncryptToBase64(const char* key, const std::string& plain);

// The plain text of a base64 cipher text; empty when the text is not valid base64 (wrong length,
// characters outside the alphabet, misplaced padding) or does not decipher.
std::string XxteaDecryptFromBase64(const char* key, const char* text);

// Standard base64 with "=" padding, no line breaks.
std::string Base64Encode(const uint8_t* data, size_t length);
// Strict decoding; false on any character outside the alphabet or misplaced padding.
bool Base64Decode(const char* text, size_t length, std::string* out);

}  // namespace base
