/*
 * Shows a toast through the desktop's notification service on the session bus, or appends it to a
 * record file when no such service can be reached. ShowToastNotification chooses the route: no bus
 * connection or no service leads to Record, while a refusal by a service that is there ends in 0
 * and is not recorded. Both routes return a nonzero id on success, but the ids come from separate
 * sequences. The app id and the sound are used only in the record.
 */
#include "platform/toast.h"

#include <gio/gio.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "platform/record_file.h"
#include "platform/system.h"
#include "platform/text_codec.h"

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 5000;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

// Keeps an absent service apart from one that failed the call, since only absence lets the caller
// fall back to the record.
enum class BusResult { kShown, kNoService, kRefused };

// The session bus of this login, when it names one; a test or a service without a session
// has none, and the toast is recorded instead.
std::unique_ptr<GDBusConnection, GObjectUnref> SessionBus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return nullptr;
  GError* error = nullptr;
  // The message-bus flag makes GIO perform the Hello handshake that a bus daemon expects before it
  // routes calls.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  // A failed connection leaves bus null, so the caller gets an empty pointer and records the
  // toast.
  if (error) g_error_free(error);
  return std::unique_ptr<GDBusConnection, GObjectUnref>(bus);
}

BusResult Notify(GDBusConnection* bus, const ToastContent& toast, uint32_t* id) {
  const std::string app = WideToUtf8Text(toast.app_name);
  const std::string title = WideToUtf8Text(toast.title);
  const std::string body = WideToUtf8Text(toast.body);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Urgency 1 is the normal level of the desktop notification specification, which requires a byte
  // here.
  g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(1));
  // The desktop's default notification sound stands for the system's default sound.
  g_variant_builder_add(&hints, "{sv}", "sound-name", g_variant_new_string("message-new-instant"));
  // The arguments follow Notify's signature: 0 replaces no earlier notification, the empty string
  // names no icon, and the null builder gives an empty action list. The new variant is floating
  // and the call below takes it over, so it is not released here.
  GVariant* parameters =
      g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", title.c_str(), body.c_str(), nullptr,
                    &hints, toast.long_duration ? kLongToastMs : kShortToastMs);
  GError* raw_error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kService, kPath, kService, "Notify", parameters, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error);
  std::unique_ptr<GError, GErrorFree> error(raw_error);
  if (!reply) {
    // A timeout or any other error counts as refused: the service may already have shown the
    // toast, and recording it as well would count it twice.
    const bool absent =
        error && (g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                  g_error_matches(error.get(), G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER));
    return absent ? BusResult::kNoService : BusResult::kRefused;
  }
  g_variant_get(reply, "(u)", id);
  g_variant_unref(reply);
  // The service's ids start above zero, and 0 is this layer's failure value, so a zero reply is
  // treated as a refusal.
  return *id != 0 ? BusResult::kShown : BusResult::kRefused;
}

uint32_t Record(const ToastContent& toast) {
  // Shared by all threads and starting at 1, so that the first recorded toast does not look like a
  // failure. It restarts with the process and advances only after a line has been written.
  static std::atomic<uint32_t> next_id{1};
  try {
    const nlohmann::json line = {{"app_id", WideToUtf8Text(toast.app_user_model_id)},
                                 {"app_name", WideToUtf8Text(toast.app_name)},
                                 {"title", WideToUtf8Text(toast.title)},
                                 {"body", WideToUtf8Text(toast.body)},
                                 {"duration", toast.long_duration ? "long" : "short"},
                                 {"sound", WideToUtf8Text(toast.sound)}};
    if (!AppendRecordLine("toasts.jsonl", line.dump())) return 0;
  } catch (const nlohmann::json::exception&) {
    return 0;
  }
  return next_id++;
}

}  // namespace

bool IsToastSupported() {
  const OsVersion v = GetOsVersion();
  // Toasts need version 6.2 or later: 6.1 gives false, while 6.2 and 10.0 give true.
  return v.major > 6 || (v.major == 6 && v.minor >= 2);
}

uint32_t ShowToastNotification(const ToastContent& toast) {
  if (auto bus = SessionBus()) {
    uint32_t id = 0;
    switch (Notify(bus.get(), toast, &id)) {
      case BusResult::kShown:
        return id;
      case BusResult::kRefused:
        return 0;
      case BusResult::kNoService:
        break;
    }
  }
  return Record(toast);
}

}  // namespace platform
