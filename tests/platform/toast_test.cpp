// Toasts against a real session bus: a private bus daemon of the test, with a notification
// service of the test on it, or without one.
#include "platform/toast.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/record_file.h"
#include "support/sanitizer.h"
#include "support/temp_machine.h"

extern char** environ;

namespace {

using testing_support::TempMachine;

// A bus daemon that only this test knows, with no services to start on demand.
class PrivateBus {
 public:
  // Writes the configuration, starts the daemon, waits for its socket and only then publishes the
  // address to this process. A failed start leaves the environment untouched, so tests assert
  // running() before they go on.
  explicit PrivateBus(const std::filesystem::path& folder) {
    const auto socket = folder / "bus";
    const auto config = folder / "bus.conf";
    testing_support::WriteFile(
        config, "<busconfig><type>session</type><listen>unix:path=" + socket.string() +
                    "</listen><auth>EXTERNAL</auth><policy "
                    "context=\"default\"><allow send_destination=\"*\"/>"
                    "<allow receive_sender=\"*\"/><allow own=\"*\"/>"
                    "</policy></busconfig>");
    const std::string config_arg = "--config-file=" + config.string();
    // With --nofork the daemon stays the direct child, so pid_ is the process that the destructor
    // can signal and wait for.
    const char* argv[] = {"/usr/bin/dbus-daemon", config_arg.c_str(), "--nofork", nullptr};
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      // The pid is unspecified after a failed spawn. -1 makes running() false and keeps the
      // destructor from calling kill(), where -1 would address every process it may signal.
      pid_ = -1;
      return;
    }
    // The socket file appears once the daemon listens; a client that connected earlier would find
    // no bus. The wait is bounded at 500 rounds of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(socket); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    address_ = "unix:path=" + socket.string();
    // The last argument overwrites an address inherited from the desktop, so the toast code does
    // not reach the user's real bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  // Removes the address so that later toasts in this process do not look for a dead bus, then ends
  // the daemon and reaps it so that no zombie remains.
  ~PrivateBus() {
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The desktop's notification service, as the test plays it: it keeps every Notify call and
// answers with an id, or with an error when told to.
class NotificationService {
 public:
  struct Call {
    std::string app_name, icon, summary, body;
    // Each hint is kept as "key=value", with the value in GVariant text form without type
    // annotation, such as urgency=0x01.
    std::vector<std::string> hints;
    int32_t timeout = 0;
  };

  // Returns only after Serve() has made its attempt to claim the name and has created its loop, so
  // a toast sent right after construction does not race the start of the service.
  NotificationService(const std::string& address, bool refuse) : refuse_(refuse) {
    // Started in the body, not in an initializer: Serve() uses the mutex, the condition variable
    // and the flags, which are declared after thread_ and would not exist yet.
    thread_ = std::thread([this, address] { Serve(address); });
    std::unique_lock lock(mutex_);
    // The predicate covers both a wake-up without cause and a notification sent before this wait
    // begins.
    ready_cv_.wait(lock, [this] { return ready_; });
  }
  ~NotificationService() {
    {
      std::lock_guard lock(mutex_);
      // The lock keeps loop_ alive during the call, since Serve() clears the pointer under the
      // same lock before it releases the loop.
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  // Returns a copy made under the lock, because OnMethod() appends on the service thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Runs on the service thread, inside the loop of Serve(). It answers each invocation exactly
  // once, on either path.
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer self_pointer) {
    auto* self = static_cast<NotificationService*>(self_pointer);
    // A refused call is answered with an error and leaves no entry in calls_.
    if (g_strcmp0(method, "Notify") != 0 || self->refuse_) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.example.Refused", "refused");
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    gint32 timeout = 0;
    // "&s" yields pointers into parameters, which must not be freed, while "as" and "a{sv}" yield
    // new iterators that are freed below. The format has to match the argument types declared in
    // kXml.
    g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body,
                  &actions, &hints, &timeout);
    Call call{app, icon, summary, body, {}, timeout};
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed, but the value is a new reference on each round and is released at the
    // end of the round.
    while (g_variant_iter_next(hints, "{&sv}", &key, &value)) {
      gchar* text = g_variant_print(value, FALSE);
      call.hints.push_back(std::string(key) + "=" + text);
      g_free(text);
      g_variant_unref(value);
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    {
      // Stored before the reply goes out, so once the sender has its id, calls() already contains
      // the toast.
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(call);
    }
    // The id 7 is what the test expects back from ShowToastNotification().
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  // The whole life of the service thread: connect, register the object, claim the name, report
  // ready, run the loop until the destructor quits it, then release everything.
  void Serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default at registration.
    // Without this push they would go to the global context, which this thread does not run.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const char* kXml =
        "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
        "<arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='as' direction='in'/>"
        "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable kVtable = {&OnMethod, nullptr, nullptr, {}};
    // Without a connection the bus steps are skipped, but ready_ is still set below, so the
    // constructor does not wait forever.
    if (bus) {
      // Registered before the name is requested, so a client that sees the name taken also finds
      // the object behind it.
      g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0],
                                        &kVtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) g_variant_unref(reply);
    }
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      ready_ = true;
    }
    ready_cv_.notify_all();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock before the unref, so the destructor cannot quit a freed loop.
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const bool refuse_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<Call> calls_;
};

// The session bus client runs on glib's own threads, which are not instrumented.
constexpr const char* kGlibThreads =
    "the session bus runs on glib threads the sanitizer cannot follow";

// Leaves duration and sound at their defaults, which the tests below observe as a long toast with
// the default sound.
platform::ToastContent StartToast() {
  platform::ToastContent toast;
  toast.app_name = toast.app_user_model_id = L"澜屿匣舟安装器";
  toast.title = L"澜屿匣舟开始下载";
  toast.body = L"第二行";
  return toast;
}

TEST(ToastTest, ANotificationServiceOnTheSessionBusShowsTheToast) {
  SKIP_UNDER_THREAD_SANITIZER(kGlibThreads);
  TempMachine machine;
  PrivateBus bus(machine.scratch());
  ASSERT_TRUE(bus.running());
  // Declared after the bus and so destroyed before it: the service leaves while the daemon is
  // still running.
  NotificationService service(bus.address(), /*refuse=*/false);

  EXPECT_EQ(platform::ShowToastNotification(StartToast()), 7u);
  const auto calls = service.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].app_name, "澜屿匣舟安装器");
  EXPECT_EQ(calls[0].summary, "澜屿匣舟开始下载");
  EXPECT_EQ(calls[0].body, "第二行");
  EXPECT_EQ(calls[0].icon, "");
  EXPECT_EQ(calls[0].timeout, platform::kLongToastMs);
  // The comparison includes the order: urgency first, then the sound.
  EXPECT_EQ(calls[0].hints,
            (std::vector<std::string>{"urgency=0x01", "sound-name='message-new-instant'"}));
  // The record file is only the fallback; a toast that was shown leaves no line in it.
  EXPECT_TRUE(platform::ReadRecordLines("toasts.jsonl").empty());
}

TEST(ToastTest, WithoutAServiceOrABusTheToastIsRecorded) {
  SKIP_UNDER_THREAD_SANITIZER(kGlibThreads);
  TempMachine machine;
  EXPECT_NE(platform::ShowToastNotification(StartToast()), 0u);  // no bus at all
  {
    PrivateBus bus(machine.scratch());
    ASSERT_TRUE(bus.running());
    EXPECT_NE(platform::ShowToastNotification(StartToast()), 0u);  // a bus, no service on it
  }
  const auto lines = platform::ReadRecordLines("toasts.jsonl");
  ASSERT_EQ(lines.size(), 2u);
  // The second line comes from the call made with a bus but no service, so both ways of missing
  // the service end in the record file.
  EXPECT_EQ(nlohmann::json::parse(lines[1]),
            (nlohmann::json{{"app_id", "澜屿匣舟安装器"},
                            {"app_name", "澜屿匣舟安装器"},
                            {"title", "澜屿匣舟开始下载"},
                            {"body", "第二行"},
                            {"duration", "long"},
                            {"sound", "ms-winsoundevent:Notification.Default"}}));
}

TEST(ToastTest, AServiceThatRefusesTheToastIsAFailureAndNothingIsRecorded) {
  SKIP_UNDER_THREAD_SANITIZER(kGlibThreads);
  TempMachine machine;
  PrivateBus bus(machine.scratch());
  ASSERT_TRUE(bus.running());
  NotificationService service(bus.address(), /*refuse=*/true);
  // An error from a service that is present counts as a failure, reported as id 0; it does not
  // lead to the fallback that an absent service does.
  EXPECT_EQ(platform::ShowToastNotification(StartToast()), 0u);
  EXPECT_TRUE(platform::ReadRecordLines("toasts.jsonl").empty());
}

TEST(ToastTest, ToastsNeedWindows8OrLater) {
  // The boundary is 6.2. Version 10.0 also shows that the parts are compared as numbers, since as
  // text "10.0" sorts before "6.2".
  const struct {
    const char* version;
    bool supported;
  } cases[] = {{"6.1.7601", false}, {"6.2.9200", true}, {"10.0.19045", true}, {"5.1.2600", false}};
  for (const auto& c : cases) {
    TempMachine machine(nlohmann::json{{"os_version", c.version}});
    EXPECT_EQ(platform::IsToastSupported(), c.supported) << c.version;
  }
}

}  // namespace
