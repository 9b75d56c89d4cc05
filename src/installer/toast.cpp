/*
 * Shows a notification under an identity that is built, together with the support check, on the
 * first call and reused after that.
 */
#include "installer/toast.h"

#include <fmt/xchar.h>

#include <mutex>

#include "base/logger.h"
#include "platform/toast.h"

namespace system_toast {

namespace {

struct ToastKit {
  std::wstring identity;
  bool initialized = false;
};

// The application name and its user model id are the same text.
const ToastKit& InitToastKit() {
  static ToastKit kit;
  static std::once_flag once;
  // A negative answer is kept as well: support is never asked for again in this process.
  std::call_once(once, [] {
    kit.identity = fmt::format(L"{}安装器", L"澜屿匣舟");
    kit.initialized = platform::IsToastSupported();
  });
  return kit;
}

}  // namespace

}  // namespace system_toast

namespace installer {

void ShowToast(const std::wstring& title, const std::wstring& body) {
  const auto& kit = system_toast::InitToastKit();
  if (!kit.initialized) {
    TLOG("WinToast::initialize fail");
    return;
  }
  platform::ToastContent toast;
  toast.app_name = kit.identity;
  toast.app_user_model_id = kit.identity;
  toast.title = title;
  toast.body = body;
  toast.long_duration = true;
  // Zero stands for a toast that was not shown.
  if (platform::ShowToastNotification(toast) == 0) TLOG("showToast fail");
}

}  // namespace installer
