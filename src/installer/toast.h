// The start toast: one notification that tells the user the download has begun, shown when the
// option show-install-tips is set.
//
// The Linux implementation records each toast in <root>/toasts.jsonl ({"app_id", "title",
// "body"}); a toast that cannot be recorded is logged as "showToast fail".
//
// Thread-safe.
#pragma once

#include <string>

namespace installer {

void ShowToast(const std::wstring& title, const std::wstring& body);

}  // namespace installer
