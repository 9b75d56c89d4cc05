// Toast notifications: the Linux implementation of the toast kit. A toast goes to the desktop's
// notification service over the session bus (the address in DBUS_SESSION_BUS_ADDRESS) when one
// answers there; otherwise it is recorded as one JSON line of <root>/toasts.jsonl ({"app_id",
// "app_name", "title", "body", "duration", "sound"}), so that tests and headless machines see it.
//
// Thread-safe: each call opens its own bus connection.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct ToastContent {
  std::wstring app_name;
  std::wstring app_user_model_id;
  std::wstring title;  // text line 1
  std::wstring body;   // text line 2
  bool long_duration = true;
  std::wstring sound = L"ms-winsoundevent:Notification.Default";
};

// How long a long toast stays, as the notification service is asked to keep it.
inline constexpr int32_t kLongToastMs = 25000;
inline constexpr int32_t kShortToastMs = 7000;

// Whether this system shows toasts at all: Windows 8 (6.2) and later, as the machine reports its
// version.
bool IsToastSupported();

// Shows the toast. Its id (not 0) when the notification service took it or it was recorded; 0
// when the service refused it or the record could not be written.
[[nodiscard]] uint32_t ShowToastNotification(const ToastContent& toast);

}  // namespace platform
