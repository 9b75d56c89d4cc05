/*
 * Turns the header lines of an HTTP exchange, passed in one at a time, into a FileInfo record. A
 * status line clears what the previous response reported, so after a redirect the record describes
 * the last response. Lines must arrive in order and with their line ends, since SplitHeaderLine
 * cuts two bytes off the value.
 */
#include "segdl/file_info.h"

#include <cstring>
#include <limits>

#include "segdl/file_util.h"

namespace segdl {

bool IsStatusLine(const char* line, size_t length) {
  return line != nullptr && length >= 5 && std::memcmp(line, "HTTP/", 5) == 0;
}

bool SplitHeaderLine(const char* line, size_t length, std::string* name, std::string* value) {
  if (line == nullptr || length < 2) return false;
  const std::string text(line, length);
  const auto colon = text.find(": ");
  if (colon == std::string::npos) return false;
  *name = ToLowerAscii(text.substr(0, colon));
  std::string rest = text.substr(colon + 2);
  // Drops CR and LF without looking at them: "ETag: x\r\n" gives "etag" and "x".
  if (rest.size() >= 2) rest.resize(rest.size() - 2);
  *value = std::move(rest);
  return true;
}

int64_t ParseDecimal(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tests before multiplying, because signed overflow is undefined. At 922337203685477580 a
    // further 7 still fits, while an 8 returns the limit for the sign.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

void ParseFileInfoHeader(const char* line, size_t length, FileInfo* info) {
  if (IsStatusLine(line, length)) {
    // Each response (a redirect, then the file) describes only itself.
    info->accept_ranges = true;
    // redirect_url and body_aborted are not reset, as they do not come from header lines.
    info->content_length = -1;
    info->content_md5.clear();
    info->etag.clear();
    info->last_modified.clear();
    return;
  }
  std::string name;
  std::string value;
  if (!SplitHeaderLine(line, length, &name, &value)) return;
  if (name == "content-length") {
    const int64_t length_value = ParseDecimal(value);
    info->content_length = length_value < 0 ? -1 : length_value;
  } else if (name == "content-md5") {
    info->content_md5 = value;
  } else if (name == "accept-ranges") {
    // Only "none" turns ranges off; a missing header or another value leaves them assumed.
    if (EqualsNoCase(value, "none")) info->accept_ranges = false;
  } else if (name == "etag") {
    info->etag = value;
  } else if (name == "last-modified") {
    info->last_modified = value;
  }
}

}  // namespace segdl
