#include "base/clipboard.h"

#include "platform/win_error.h"

namespace base::clipboard {

ClipboardScope::~ClipboardScope() {
  if (opened_) clipboard_->Close();
  block_.reset();
}

void CopyText(const std::string& text) {
  platform::Clipboard clipboard;
  ClipboardScope scope(&clipboard);
  if (!clipboard.Open()) {
    throw ClipboardException("OpenClipboard fail",
                             static_cast<int32_t>(platform::kErrorAccessDenied));
  }
  scope.set_opened(true);
  clipboard.Empty();
  // The global block: the text and its terminating zero.
  std::string block = text;
  block.push_back('\0');
  scope.set_block(block);
  if (!clipboard.SetText(text)) {
    throw ClipboardException("SetClipboardData fail",
                             static_cast<int32_t>(platform::kErrorAccessDenied));
  }
  scope.release_block();  // the clipboard owns the data now
}

}  // namespace base::clipboard
