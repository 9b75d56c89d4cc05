// The start toast: one notification that tells the user the download has begun, shown when the
// option show-install-tips is set. The toast facility (platform/toast.h) is set up once per
// process under the application identity "澜屿匣舟安装器"; a system without toasts (before
// Windows 8) fails that set-up, which is logged as "WinToast::initialize fail" on every call. A
// toast that cannot be shown is logged as "showToast fail". Neither reaches the caller.
//
// Thread-safe: the set-up runs once under a once-flag.
#pragma once

#include <string>

namespace installer {

void ShowToast(const std::wstring& title, const std::wstring& body);

}  // namespace installer
