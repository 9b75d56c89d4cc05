/*
 * Replaces secret values in log text while leaving the text around them as it was. RedactLine
 * walks a line once, picks out words that could be keys, looks for a separator after each and
 * decides from the lower-cased key whether the value goes. LogRedactor feeds it whole lines from a
 * byte stream, holding an unfinished line in pending_ between calls, so a key and its value are
 * seen together even when they arrive in different chunks. Finish must follow the last Write, or a
 * last line without a break is lost.
 */
#include "ui/diagnosis_redaction.h"

#include <cctype>
#include <cstring>

namespace ui {

namespace {

bool IsKeyChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" at `at`.
bool IsEscape(std::string_view line, size_t at) {
  // The length test comes first, so a position at or past the end gives false and callers need no
  // check of their own.
  return at + 2 < line.size() && line[at] == '%' && HexValue(line[at + 1]) >= 0 &&
         HexValue(line[at + 2]) >= 0;
}

// The percent-escape of `c` ("%3D" for '=') at `at`, in either case.
bool IsEscapeOf(std::string_view line, size_t at, char c) {
  // For "%3d" this is 3 * 16 + 13 = 61, the code of '='. IsEscape has already ruled out the -1 of
  // HexValue.
  return IsEscape(line, at) && HexValue(line[at + 1]) * 16 + HexValue(line[at + 2]) == c;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EndsWith(const std::string& text, const char* suffix) {
  const size_t n = std::strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// Keys whose value is a secret, in lower case.
bool IsSecretKey(const std::string& key) {
  // "rid" counts alone or after a separator, so "user_rid" is secret and "grid" is not.
  if (key == "rid" || EndsWith(key, "_rid") || EndsWith(key, "-rid") || EndsWith(key, ".rid")) {
    return true;
  }
  // These match anywhere in the key, so "x_access_token_2" is caught by "token".
  static const char* const kParts[] = {"token",      "secret",     "password",      "passwd",
                                       "cookie",     "session",    "authorization", "credential",
                                       "signature",  "apikey",     "api_key",       "api-key",
                                       "appkey",     "app_key",    "app-key",       "accesskey",
                                       "access_key", "privatekey", "private_key"};
  for (const char* part : kParts) {
    if (key.find(part) != std::string::npos) return true;
  }
  // These are too short to look for inside a key: "sign" would hit "design" and "key" would hit
  // "keyboard". They must be the whole key.
  static const char* const kWhole[] = {"key", "pwd", "sig", "sign", "ticket", "auth"};
  for (const char* whole : kWhole) {
    if (key == whole) return true;
  }
  return false;
}

// Header lines whose whole value is a credential.
bool IsCredentialHeader(const std::string& key) {
  return key == "authorization" || key == "proxy-authorization" || key == "cookie" ||
         key == "set-cookie" || key == "x-api-key";
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The escaped forms matter when a query sits percent-encoded inside another value: in
// "token%3Dabc%26x%3D1" the value is "abc" and ends at "%26". A NUL byte also ends a value,
// because strchr finds the terminator of its list.
bool EndsUnquotedValue(std::string_view line, size_t at) {
  const char c = line[at];
  if (std::isspace(static_cast<unsigned char>(c))) return true;
  if (std::strchr("&\"',;}])<>|", c)) return true;
  return IsEscapeOf(line, at, '&') || IsEscapeOf(line, at, '"') || IsEscapeOf(line, at, ' ');
}

// The length of the quote at `at` ("\"", "'", an escaped "\\\"" or "%22"); 0 when none.
size_t QuoteAt(std::string_view line, size_t at) {
  if (at >= line.size()) return 0;
  if (line[at] == '"' || line[at] == '\'') return 1;
  if (line[at] == '\\' && at + 1 < line.size() && line[at + 1] == '"') return 2;
  if (IsEscapeOf(line, at, '"')) return 3;
  return 0;
}

}  // namespace

// In "user=bob&token=abc123&x=1" the key "user" is not secret, so the scan goes on inside its
// value; "token" is, and the result is "user=bob&token=[redacted]&x=1". Each pass of the loop
// moves i forward, which is what ends it.
std::string RedactLine(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  size_t copied = 0;  // line[0, copied) is in out
  bool may_start = true;
  size_t i = 0;
  // Copies the untouched text up to `from`, then the marker, and skips the original up to `to`.
  // Calls must come in rising order, since `copied` only moves forward.
  auto redact = [&](size_t from, size_t to) {
    out.append(line.substr(copied, from - copied));
    out.append(kRedacted);
    copied = to;
  };
  while (i < line.size()) {
    // An escape is stepped over whole. Otherwise its digits would join the next word, and "%26rid"
    // would give the key "26rid".
    if (IsEscape(line, i)) {
      i += 3;
      may_start = true;
      continue;
    }
    if (!IsKeyChar(line[i]) || !may_start) {
      may_start = !IsKeyChar(line[i]);
      ++i;
      continue;
    }
    size_t end = i;
    while (end < line.size() && IsKeyChar(line[end])) ++end;
    const std::string key = Lower(line.substr(i, end - i));
    size_t k = end;
    // A bearer token follows its word after blanks, with no '=' or ':'. "Bearer abc.def, next"
    // becomes "Bearer [redacted], next".
    if (key == "bearer" && k < line.size() && IsBlank(line[k])) {
      while (k < line.size() && IsBlank(line[k])) ++k;
      size_t token_end = k;
      while (token_end < line.size() && !EndsUnquotedValue(line, token_end)) ++token_end;
      if (token_end > k) {
        redact(k, token_end);
        i = token_end;
        may_start = false;
        continue;
      }
    }
    // A quote that closes the key, blanks, then '=' or ':' (or an escaped '=').
    k += QuoteAt(line, k);
    while (k < line.size() && IsBlank(line[k])) ++k;
    char separator = 0;
    if (k < line.size() && (line[k] == '=' || line[k] == ':')) {
      separator = line[k];
      ++k;
    } else if (IsEscapeOf(line, k, '=')) {
      separator = '=';
      k += 3;
    }
    if (!separator) {
      i = end;
      may_start = false;
      continue;
    }
    // Such a header may hold several parts with blanks and semicolons, so the line ends here:
    // "Cookie: a=1; b=2" becomes "Cookie: [redacted]".
    if (separator == ':' && IsCredentialHeader(key)) {
      out.append(line.substr(copied, k - copied));
      out.append(" ");
      out.append(kRedacted);
      return out;
    }
    while (k < line.size() && IsBlank(line[k])) ++k;
    if (!IsSecretKey(key)) {
      // The value may hold keys of its own (an address with a query, a JSON text).
      i = k;
      may_start = true;
      continue;
    }
    // The opening quote stays outside the replaced range, and the value ends at the next quote
    // written in the same form. If there is none, the rest of the line is replaced.
    const size_t quote = QuoteAt(line, k);
    const size_t value_start = k + quote;
    size_t value_end = value_start;
    if (quote) {
      const std::string_view quote_text = line.substr(k, quote);
      value_end = line.find(quote_text, value_start);
      if (value_end == std::string_view::npos) value_end = line.size();
    } else {
      while (value_end < line.size() && !EndsUnquotedValue(line, value_end)) ++value_end;
    }
    if (value_end > value_start) {
      redact(value_start, value_end);
      i = value_end;
    } else {
      // An empty value gets no marker, so "token=&x=1" stays as it is.
      i = k;
    }
    may_start = true;
  }
  out.append(line.substr(copied));
  return out;
}

// After Write("ab") and Write("c\nd"), *out holds "abc" with its line break and pending_ holds
// "d".
void LogRedactor::Write(std::string_view bytes, std::string* out) {
  for (;;) {
    const size_t line_end = bytes.find('\n');
    std::string_view piece = bytes.substr(0, line_end);
    // pending_ never grows beyond kMaxLine, so the subtraction below cannot wrap, and input
    // without line breaks cannot use unlimited memory. A line of exactly kMaxLine bytes still goes
    // through in one piece.
    while (pending_.size() + piece.size() > kMaxLine) {
      const size_t part = kMaxLine - pending_.size();
      pending_.append(piece.substr(0, part));
      out->append(RedactLine(pending_));
      pending_.clear();
      piece.remove_prefix(part);
    }
    pending_.append(piece);
    if (line_end == std::string_view::npos) return;
    out->append(RedactLine(pending_));
    out->push_back('\n');
    pending_.clear();
    bytes.remove_prefix(line_end + 1);
  }
}

void LogRedactor::Finish(std::string* out) {
  if (!pending_.empty()) out->append(RedactLine(pending_));
  pending_.clear();
}

}  // namespace ui
