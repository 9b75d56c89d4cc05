/*
 * Encrypts byte strings with XXTEA and carries them as base64 text. XxteaEncrypt packs the bytes
 * into words, appends their length as a last word, enciphers the lot and unpacks it again;
 * XxteaDecrypt runs the same way back and checks that length word before returning anything. The
 * two text functions put base64 around them and turn a failure into an empty string. No state is
 * kept between calls.
 */
#include "base/xxtea.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace base {

namespace {

constexpr uint32_t kDelta = 0x9E3779B9;
// A character's position is its 6-bit value. Encoding indexes this string and DecodeChar searches
// it, so the order must not change.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The buffers come from malloc and calloc, which have to be paired with free, not delete.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Words = std::unique_ptr<uint32_t[], FreeDeleter>;

// Builds the words low byte first on any host: "abcd" gives 0x64636261 as word 0. A null text is
// treated like an empty one.
void MakeKey(const char* key_text, uint32_t key[4]) {
  uint8_t bytes[16] = {};
  if (key_text) {
    for (size_t i = 0; i < 16 && key_text[i] != '\0'; ++i)
      bytes[i] = static_cast<uint8_t>(key_text[i]);
  }
  for (int i = 0; i < 4; ++i) {
    key[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
             (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) |
             (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
  }
}

// The amount added to or taken from one word: y is the word after it, z the word before it. p and
// e together choose the key word, so the choice shifts with the round.
inline uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, size_t p, uint32_t e,
                   const uint32_t k[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k[(p & 3) ^ e] ^ z));
}

void Encipher(uint32_t* v, size_t n, const uint32_t k[4]) {
  if (n < 2) return;
  uint32_t z = v[n - 1], y, sum = 0;
  // Short inputs get more rounds: n = 2 gives 6 + 26 = 32, and from n = 53 on it is 6.
  for (size_t rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    size_t p = 0;
    for (; p < n - 1; ++p) {
      y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, k);
    }
    // The last word has the first as its neighbour, already changed in this round; p is n - 1
    // here.
    y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, k);
  }
}

void Decipher(uint32_t* v, size_t n, const uint32_t k[4]) {
  if (n < 2) return;
  const size_t rounds = 6 + 52 / n;
  // Starts from the sum Encipher ended with, cut to 32 bits, and counts down, so the rounds are
  // undone in reverse.
  uint32_t z, y = v[0], sum = static_cast<uint32_t>(rounds * kDelta);
  for (size_t r = rounds; r > 0; --r) {
    const uint32_t e = (sum >> 2) & 3;
    size_t p = n - 1;
    // Going downwards keeps v[p - 1] still enciphered and y already restored, the same values
    // Encipher mixed in at this position.
    for (; p > 0; --p) {
      z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, k);
    }
    z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, k);
    sum -= kDelta;
  }
}

// Packs bytes little-endian into `words` zeroed words (a partial last word zero-padded).
Words Pack(const uint8_t* data, size_t length, size_t words) {
  Words v(static_cast<uint32_t*>(std::calloc(words, sizeof(uint32_t))));
  if (!v) return v;
  // Byte 5 goes to word 1, shifted left by 8 bits. The OR relies on the words starting at zero.
  for (size_t i = 0; i < length; ++i) v[i >> 2] |= static_cast<uint32_t>(data[i]) << ((i & 3) << 3);
  return v;
}

int DecodeChar(char c) {
  // strchr also finds the terminating zero, which would decode to 64, so a zero character is ruled
  // out first.
  const char* p = c ? std::strchr(kAlphabet, c) : nullptr;
  return p ? static_cast<int>(p - kAlphabet) : -1;
}

}  // namespace

void XxteaEncryptBlock(uint32_t* words, size_t n, const uint32_t key[4]) {
  Encipher(words, n, key);
}
void XxteaDecryptBlock(uint32_t* words, size_t n, const uint32_t key[4]) {
  Decipher(words, n, key);
}

uint8_t* XxteaEncrypt(const uint8_t* data, size_t length, const char* key_text,
                      size_t* out_length) {
  if (out_length) *out_length = 0;
  // The length must fit the 32-bit word that stores it.
  if (!data || length == 0 || length > 0xFFFFFFFFu) return nullptr;
  uint32_t key[4];
  MakeKey(key_text, key);
  // Five bytes make n = 2, and with the length word the cipher text is 12 bytes. That extra word
  // also keeps Encipher above its two-word minimum.
  const size_t n = (length + 3) / 4;
  Words v = Pack(data, length, n + 1);
  if (!v) return nullptr;
  v[n] = static_cast<uint32_t>(length);
  Encipher(v.get(), n + 1, key);
  const size_t size = 4 * (n + 1);
  auto* out = static_cast<uint8_t*>(std::malloc(size + 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(v[i >> 2] >> ((i & 3) << 3));
  out[size] = 0;
  if (out_length) *out_length = size;
  return out;
}

uint8_t* XxteaDecrypt(const uint8_t* data, size_t length, const char* key_text,
                      size_t* out_length) {
  if (out_length) *out_length = 0;
  if (!data || length == 0) return nullptr;
  uint32_t key[4];
  MakeKey(key_text, key);
  const size_t n = (length + 3) / 4;
  Words v = Pack(data, length, n);
  if (!v) return nullptr;
  Decipher(v.get(), n, key);
  // A wrong key or damaged input will usually leave a number here that the range check refuses.
  // With n = 3, max is 8 and only 5 to 8 pass.
  const size_t m = v[n - 1];
  const size_t max = 4 * (n - 1);
  // An (n-1)-word message holds 4(n-1)-3 to 4(n-1) bytes.
  if (m > max || m + 3 < max) return nullptr;
  auto* out = static_cast<uint8_t*>(std::malloc(m + 1));
  if (!out) return nullptr;
  for (size_t i = 0; i < m; ++i) out[i] = static_cast<uint8_t>(v[i >> 2] >> ((i & 3) << 3));
  out[m] = 0;
  if (out_length) *out_length = m;
  return out;
}

std::string Base64Encode(const uint8_t* data, size_t length) {
  std::string out;
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < length because length - 2 would wrap round for lengths below 2.
  for (; i + 2 < length; i += 3) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte fills two characters: "M" becomes "TQ==". Two fill three characters and one
  // "=".
  if (length - i == 1) {
    const uint32_t v = data[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (length - i == 2) {
    const uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// When this returns false, out may hold the groups decoded before the bad one.
bool Base64Decode(const char* text, size_t length, std::string* out) {
  out->clear();
  if (!text || length == 0 || length % 4 != 0) return false;
  out->reserve(length / 4 * 3);
  for (size_t g = 0; g < length; g += 4) {
    const bool last = g + 4 == length;
    int c[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char ch = text[g + k];
      // "=" is accepted only as third or fourth character of the last group. "TQ==" gives pad = 2
      // and so one byte.
      if (ch == '=' && last && k >= 2) {
        c[k] = 0;
        ++pad;
      } else if (pad > 0 || (c[k] = DecodeChar(ch)) < 0) {
        return false;  // a character outside the alphabet, or data after padding
      }
    }
    const uint32_t v = (c[0] << 18) | (c[1] << 12) | (c[2] << 6) | c[3];
    out->push_back(static_cast<char>(v >> 16));
    if (pad < 2) out->push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) out->push_back(static_cast<char>(v & 0xFF));
  }
  return true;
}

std::string XxteaEncryptToBase64(const char* key, const std::string& plain) {
  size_t size = 0;
  std::unique_ptr<uint8_t, FreeDeleter> cipher(
      XxteaEncrypt(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), key, &size));
  if (!cipher || size == 0) return {};
  return Base64Encode(cipher.get(), size);
}

std::string XxteaDecryptFromBase64(const char* key, const char* text) {
  if (!text) return {};
  std::string bytes;
  if (!Base64Decode(text, std::strlen(text), &bytes) || bytes.empty()) return {};
  size_t size = 0;
  std::unique_ptr<uint8_t, FreeDeleter> plain(
      XxteaDecrypt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), key, &size));
  if (!plain || size == 0) return {};
  // Built from the size, so zero bytes inside the plain text are kept.
  return std::string(reinterpret_cast<const char*>(plain.get()), size);
}

}  // namespace base
