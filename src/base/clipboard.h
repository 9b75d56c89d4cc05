// Copying text to the clipboard (CF_TEXT), with the exception its failures raise.
//
// Safe to call from any thread; the clipboard itself admits one opener at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "platform/system.h"

namespace base::clipboard {

class ClipboardException : public std::exception {
 public:
  ClipboardException(std::string message, int32_t error_code)
      : message_(std::move(message)), error_code_(error_code) {}
  ~ClipboardException() override = default;
  const char* what() const noexcept override { return message_.c_str(); }
  int32_t error_code() const { return error_code_; }

 private:
  std::string message_;
  int32_t error_code_;
};

// Closes the clipboard and frees a block the clipboard did not take, on every failure path.
class ClipboardScope {
 public:
  explicit ClipboardScope(platform::Clipboard* clipboard) : clipboard_(clipboard) {}
  ~ClipboardScope();
  ClipboardScope(const ClipboardScope&) = delete;
  ClipboardScope& operator=(const ClipboardScope&) = delete;
  void set_opened(bool opened) { opened_ = opened; }
  void set_block(std::optional<std::string> block) { block_ = std::move(block); }
  void release_block() { block_.reset(); }

 private:
  platform::Clipboard* clipboard_;
  bool opened_ = false;
  std::optional<std::string> block_;
};

// Replaces the clipboard's content with `text`. Throws ClipboardException ("OpenClipboard fail",
// "SetClipboardData fail", ...) with the error code when a step fails.
void CopyText(const std::string& text);

}  // namespace base::clipboard
