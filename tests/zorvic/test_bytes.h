// Byte strings written as hexadecimal in the tests ("0A 06 00"), and back.
#pragma once

#include <cstdio>
#include <string>

namespace zorvic_test {

// "0A 06 00" (blanks ignored) to its bytes.
inline std::string Hex(const std::string& text) {
  std::string out;
  int high = -1;
  for (char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Bytes to "0A 06 00".
inline std::string ToHex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[4];
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

// The hexadecimal of a text's bytes ("win" is "77 69 6E").
inline std::string TextHex(const std::string& text) { return ToHex(text); }

}  // namespace zorvic_test
