// The secrets a log may hold, taken out before the log leaves the machine in a diagnosis pack:
// authorization, cookie and other credential headers (the rest of the line), bearer tokens,
// and the values of keys that name a token, key, secret, password, session, cookie,
// credential, signature or ticket, or the pseudo-protocol's "rid". A key and its value may be
// written key=value, key: value, "key": "value", or percent-encoded inside another value
// (key%3Dvalue%26); each value becomes "[redacted]". Keys compare without regard to case.
//
// One LogRedactor serves one file on one thread; RedactLine is stateless.
#pragma once

#include <string>
#include <string_view>

namespace ui {

inline constexpr const char* kRedacted = "[redacted]";

// One line, without its line break.
std::string RedactLine(std::string_view line);

// Redacts a stream of bytes line by line. A line longer than kMaxLine is redacted in pieces of
// that size.
class LogRedactor {
 public:
  static constexpr size_t kMaxLine = 1 << 20;

  // Appends the redacted form of every line that `bytes` completes to *out.
  void Write(std::string_view bytes, std::string* out);
  // Appends the redacted rest (a last line without a break).
  void Finish(std::string* out);

 private:
  std::string pending_;
};

}  // namespace ui
