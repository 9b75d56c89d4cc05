/*
 * Formats one crash line in a stack buffer and writes it to a log file opened beforehand, so the
 * formatting needs no heap memory. Each Put helper writes at p and returns the position after its
 * last character, which chains the calls; none adds a terminator, and the length comes from the
 * pointers.
 */
#include "ui/exception_handler.h"

#include <cstring>

#include "base/logger.h"
#include "platform/system.h"

namespace ui {

namespace {

platform::CrashLogFile g_log;

// Appends decimal digits without the C library (safe in a signal handler).
char* PutDecimal(char* p, unsigned long long v) {
  // Digits come out lowest first and are copied in reverse. The do-while prints 0 as "0".
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char* PutHex(char* p, unsigned long long v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = "0123456789abcdef"[v % 16];
    v /= 16;
  } while (v);
  while (n) *p++ = digits[--n];
  return p;
}

char* PutText(char* p, const char* text) {
  const size_t n = std::strlen(text);
  std::memcpy(p, text, n);
  return p + n;
}

}  // namespace

void ExceptionHandler(const platform::CrashInfo& crash) {
  char line[256];
  char* p = line + platform::FormatCrashTimestamp(line, sizeof line);
  *p++ = '[';
  p = PutDecimal(p, platform::CurrentThreadId());
  *p++ = '.';
  p = PutDecimal(p, static_cast<unsigned long long>(platform::CurrentProcessId()));
  p = PutText(p, "][ExceptionHandler]: Crash!!!, exception code: ");
  p = PutDecimal(p, crash.exception_code);
  p = PutText(p, ", exception address: 0x");
  p = PutHex(p, crash.address);
  *p++ = '\n';
  g_log.Write(line, static_cast<size_t>(p - line));
}

void InstallExceptionHandler() {
  const std::string path = base::Logger::Instance().native_path();
  // The file is opened before the handler is installed, and an empty path still installs the
  // handler.
  if (!path.empty()) g_log.Open(path);
  platform::InstallCrashHandler(&ExceptionHandler);
}

}  // namespace ui
