// The window kit: skinned windows built from the XML layouts of a zipped skin, the Linux
// implementation of the Windows window toolkit the installer windows are written against. A window
// derives from WindowImplBase, names its layout and class, and gets a tree of controls looked up by
// name with a kind check; it hears clicks, selection changes and per-control timers through Notify,
// runs a modal loop that returns the code given to Close, and receives messages posted from any
// thread.
//
// Drawing goes through one painter (cairo and pango) into an image of the client area: that
// image is put into an X11 window when DISPLAY names a server, and stays off-screen otherwise,
// so a screenshot of either is the same picture. Without a display a window can be driven by a
// KitDriver (window_kit_driver.h), as tests do.
//
// Threads: windows are created, driven and destroyed on one thread, the UI thread (the thread
// that runs the modal loops). PostWindowMessage is the one call that is safe from any thread.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class WindowImplBase;

// The handle of a window: never reused within a process; 0 is no window.
using WindowHandle = uint64_t;

inline constexpr uint32_t WM_CLOSE = 0x0010;
inline constexpr uint32_t WM_USER = 0x0400;

struct KitRect {
  int left = 0, top = 0, right = 0, bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const KitRect&) const = default;
};

// Control kinds, as the layout elements name them. Look-up checks the kind the way the kit's
// class family nests: every text control (label, button, option, progress, edit) is a label, an
// option is a button, and both layouts are containers.
enum class ControlKind {
  kVerticalLayout,
  kHorizontalLayout,
  kLabel,
  kButton,
  kOption,
  kProgress,
  kEdit
};

// A kind to look a control up as.
enum class KindCheck { kContainer, kLabel, kButton, kOption, kProgress, kEdit };

// One control of a window's tree. Owned by the tree; pointers stay valid while the window lives.
// Every setter redraws the window. Called on the UI thread only.
class Control {
 public:
  Control(ControlKind kind, std::string name);
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  ControlKind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  bool Is(KindCheck check) const;
  Control* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Control>>& children() const { return children_; }
  WindowImplBase* window() const { return window_; }

  // Its own flag; a control is on show only when it and every parent are visible.
  void SetVisible(bool visible);
  bool IsVisible() const { return a_.visible; }
  bool IsShown() const;
  void SetEnabled(bool enabled);
  bool IsEnabled() const { return a_.enabled; }

  void SetText(const std::wstring& text);
  const std::wstring& GetText() const { return a_.text; }
  void SetTextColor(uint32_t argb);
  uint32_t GetTextColor() const { return a_.text_color; }
  void SetTextPadding(const KitRect& padding);
  const KitRect& GetTextPadding() const { return a_.text_padding; }
  void SetPadding(const KitRect& padding);
  const KitRect& GetPadding() const { return a_.padding; }

  // Images are skin paths ("img/x.png") or Windows-form file paths.
  void SetBkImage(const std::wstring& image);
  const std::wstring& GetBkImage() const { return a_.bk_image; }
  void SetNormalImage(const std::wstring& image);
  void SetHotImage(const std::wstring& image);
  void SetPushedImage(const std::wstring& image);
  const std::wstring& GetNormalImage() const { return a_.normal_image; }
  const std::wstring& GetHotImage() const { return a_.hot_image; }
  const std::wstring& GetPushedImage() const { return a_.pushed_image; }

  // Options: selecting with `notify` sends "selectchanged" when the state changes.
  void Selected(bool selected, bool notify = true);
  bool IsSelected() const { return a_.selected; }

  // Progress: a value outside min..max is ignored.
  void SetValue(int value);
  int GetValue() const { return a_.value; }
  int GetMinValue() const { return a_.min; }
  int GetMaxValue() const { return a_.max; }

  // Per-control timers: a tick arrives as a "timer" notification whose wparam is the id, shown
  // or not. Starting an id that runs restarts it. False when the control has no window.
  bool SetTimer(int id, uint32_t period_ms);
  void KillTimer(int id);

  // Where the layout places it, in client coordinates (zero while it is not on show).
  const KitRect& GetPos() const;

  // What the layout gave the control and the setters changed; for the painter and for tests.
  struct Attributes {
    bool visible = true;
    bool enabled = true;
    bool mouse = true;  // false: the mouse passes through to what lies below
    bool selected = false;
    bool is_float = false;
    bool word_break = false;
    bool auto_calc_width = false;
    int width = 0, height = 0;  // 0: shares the room the layout has left
    KitRect float_pos;          // with is_float: left,top,right,bottom inside the parent
    KitRect padding;
    KitRect text_padding;
    KitRect border_round;
    std::wstring text;
    int font = -1;  // -1: the window's default font
    uint32_t text_color = 0xFF000000;
    uint32_t native_bk_color = 0;
    uint32_t focus_border_color = 0;
    enum class Align { kLeft, kCenter, kRight } align = Align::kLeft;
    enum class VAlign { kTop, kCenter, kBottom } valign = VAlign::kCenter;
    std::wstring bk_image, normal_image, hot_image, pushed_image, selected_image, fore_image;
    int min = 0, max = 100, value = 0;
  };
  const Attributes& attributes() const { return a_; }

 private:
  friend struct KitAccess;
  void Invalidate();

  ControlKind kind_;
  std::string name_;
  Control* parent_ = nullptr;
  WindowImplBase* window_ = nullptr;
  std::vector<std::unique_ptr<Control>> children_;
  Attributes a_;
  KitRect pos_;
};

// A notification to a window's Notify: "click" (sender: the control clicked), "selectchanged"
// (an option changed state), "timer" (wparam: the timer id).
struct Notification {
  std::string type;
  Control* sender = nullptr;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// A message for a window's own handling. `payload` owns whatever the poster attached: it is
// freed with the message, also when the window is gone before the message is handled.
struct WindowMessage {
  uint32_t id = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
  std::any payload;
};

// Posts to the window's queue; the UI thread hands it to HandleCustomMessage (WM_CLOSE: the close
// request). Safe from any thread. False, with the message freed, when the window no longer exists.
bool PostWindowMessage(WindowHandle window, WindowMessage message);

// Shows the window, lifts it above the other windows and gives it the input focus, as far as
// the X server and its window manager let a program (nothing more without a display). UI thread
// only.
void ForceForegroundWindow(WindowHandle window);

// Shows the top-level skinned window of that class on the display, in any process, without
// forcing it to the foreground; false when there is none (always without a display).
bool ShowWindowOfClass(const std::wstring& class_name);

// The process-wide resources of the kit: the skin archive and the folder of loose resource
// files. Set once at start-up on the main thread, before any window exists.
class WindowKit {
 public:
  // The program's instance (kept for the windows' icons) and its folder of resource files.
  static void SetInstance(const void* instance);
  static void SetResourcePath(const std::wstring& folder);
  static const std::wstring& GetResourcePath();
  // The zipped skin in memory, recorded under `name` ("membuffer"). The bytes must outlive the
  // kit. Null clears it.
  static void SetResourceZip(const void* bytes, size_t size, const std::string& name = "membuffer");
  static const void* GetResourceZip();
  static size_t GetResourceZipSize();
  // True when windows are put on an X server (DISPLAY is set and the server answers).
  static bool HasDisplay();
};

// Window style bits the windows pass (Win32 values).
inline constexpr uint32_t WS_VISIBLE = 0x10000000;

// Where a window's Create puts it when the caller gives no position.
inline constexpr int kDefaultPosition = INT32_MIN;

// The base of every skinned window. A window object is created, Create builds its tree from the
// layout (then InitWindow runs), ShowModal runs its loop until it closes, and the owner destroys
// the object afterwards. Not copyable. UI thread only.
class WindowImplBase {
 public:
  WindowImplBase();
  virtual ~WindowImplBase();
  WindowImplBase(const WindowImplBase&) = delete;
  WindowImplBase& operator=(const WindowImplBase&) = delete;

  // Hooks, in the order the kit's windows declare them.
  virtual std::wstring GetWindowClassName() const = 0;
  virtual void InitWindow() {}
  virtual std::wstring GetSkinFile() = 0;
  // The close request (WM_CLOSE, wparam = the close code): set `handled` to keep the window.
  virtual void OnClose(uintptr_t code, bool& handled) {
    (void)code;
    (void)handled;
  }
  // Any message the kit does not handle itself.
  virtual intptr_t HandleCustomMessage(WindowMessage& message, bool& handled) {
    (void)message;
    (void)handled;
    return 0;
  }
  // Notifications of the window's controls.
  virtual void Notify(Notification& notification) { (void)notification; }
  // The code the modal loop returns when no one can ever answer the window (no display and no
  // driver) and nothing is left to wait for; empty: the loop keeps waiting.
  virtual std::optional<int> UnattendedCloseCode() const { return std::nullopt; }

  // Creates the window with the layout's size unless `width` and `height` are given. A layout
  // that cannot be loaded shows the kit's own box and ends the process with exit code 1.
  WindowHandle Create(WindowHandle parent, const std::wstring& title, uint32_t style,
                      uint32_t ex_style, int x = kDefaultPosition, int y = kDefaultPosition,
                      int width = 0, int height = 0);
  // The icon from the program's icon resource; false when there is none.
  bool SetIcon(int resource_id);
  void CenterWindow();
  void ResizeClient(int width, int height);
  void ShowWindow(bool show = true);
  void Minimize();
  // Raises the window and asks for the input focus.
  void BringToForeground();
  // Runs the loop until this window closes; returns the close code. The parent takes no input
  // meanwhile. Messages of every window of the thread are handled inside the loop.
  int ShowModal();
  // Posts the close request with `code` (handled later, on the UI thread).
  void Close(int code);

  WindowHandle GetHWND() const;
  WindowHandle GetParent() const;
  const std::wstring& GetTitle() const;
  int ClientWidth() const;
  int ClientHeight() const;
  bool IsWindowVisible() const;
  // False while a modal box of this window runs.
  bool IsEnabledForInput() const;
  Control* GetRoot() const;

  // The control of that name when it is of that kind; null otherwise.
  Control* FindControl(const std::string& name, KindCheck kind) const;
  // Without a kind check, for tools and tests.
  Control* FindControl(const std::string& name) const;

  // The top-most control under the point that takes the mouse; null when none.
  Control* HitTest(int x, int y);
  // Presses the left button at the point and releases it there, as a user would: a click goes to
  // the enabled button or option under it.
  void ClickAt(int x, int y);

  // Paints the client area as it would be shown and writes it as PNG; false on a write failure.
  bool SaveScreenshot(const std::string& native_path);

 private:
  friend struct KitAccess;
  std::unique_ptr<struct WindowState> state_;
};

}  // namespace platform
