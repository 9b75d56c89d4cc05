// Inside the window kit: the state behind a window, the layout builder, the painter and the X11
// screen. Included only by the kit's own sources. UI thread only, like the kit.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/window_kit.h"

namespace platform {

struct FontChoice {
  std::string face = "微软雅黑";
  int size_px = 12;
  bool bold = false;
};

// What a layout file gives a window.
struct Layout {
  std::unique_ptr<Control> root;
  int width = 0, height = 0;
  int max_width = 0, max_height = 0;
  KitRect caption;
  int round_w = 0, round_h = 0;
  std::map<int, FontChoice> fonts;
};

class X11Window;

struct WindowState {
  WindowImplBase* self = nullptr;
  WindowHandle handle = 0;
  WindowHandle parent = 0;
  std::wstring title;
  std::wstring class_name;
  std::unique_ptr<Control> root;
  int width = 0, height = 0;
  int x = 0, y = 0;
  KitRect caption;
  int round_w = 0, round_h = 0;
  std::map<int, FontChoice> fonts;
  bool created = false;
  bool shown = false;
  bool layout_dirty = true;
  bool paint_dirty = true;
  int input_blocks = 0;
  bool closed = false;
  int close_code = 0;
  Control* hot = nullptr;
  Control* pressed = nullptr;
  std::unique_ptr<X11Window> native;  // null off-screen
};

struct KitAccess {
  static Control::Attributes& Attrs(Control& c) { return c.a_; }
  static void SetPos(Control& c, const KitRect& pos) { c.pos_ = pos; }
  static void AddChild(Control& parent, std::unique_ptr<Control> child) {
    child->parent_ = &parent;
    parent.children_.push_back(std::move(child));
  }
  static void Attach(Control& c, WindowImplBase* window) {
    c.window_ = window;
    for (auto& child : c.children_) Attach(*child, window);
  }
  static WindowState& State(const WindowImplBase& w) { return *w.state_; }
};

// The skin: files of the zipped skin by path ("img/x.png"). Empty optional when the kit has no
// skin or the archive has no such member.
std::optional<std::string> ReadSkinFile(const std::string& path);

// A layout the kit carries itself (its own dialogs), read when the skin holds no file of that
// name. Registered once, on the UI thread, before the first window that names it.
void AddBuiltinLayout(const std::string& name, std::string xml);

// Builds a window's layout from a skin file (or a built-in layout); false with `error` when the
// file is missing or is not a layout the kit understands.
bool LoadLayout(const std::string& file, Layout* out, std::string* error);

// Parses a colour in any of the forms "#AARRGGBB", "0xAARRGGBB" and "AARRGGBB".
std::optional<uint32_t> ParseColor(std::string_view text);

// Places every shown control of the window (the sizes of auto-width labels need the fonts).
void ArrangeWindow(WindowState& window);

// Paints the window's client area into `surface` (CAIRO_FORMAT_RGB24, the window's size).
void PaintWindow(WindowState& window, cairo_surface_t* surface);

// The painted client area as a new RGB24 surface; the caller destroys it.
cairo_surface_t* RenderWindow(WindowState& window);

// Pixel width of one line of text in that font.
int MeasureTextWidth(const FontChoice& font, const std::wstring& text);

// A window on the X server, present while the kit has a display.
class X11Window {
 public:
  virtual ~X11Window() = default;
  virtual void Show(bool show) = 0;
  virtual void Move(int x, int y) = 0;
  virtual void Resize(int width, int height) = 0;
  virtual void Present(cairo_surface_t* surface) = 0;
  virtual void Minimize() = 0;
  virtual void Raise() = 0;
  // Maps and raises the window, asks a window manager to activate it, and gives it the focus.
  virtual void ForceForeground() = 0;
  virtual void SetIcon(const std::string& png) = 0;
};

// The process's connection to the X server; null when DISPLAY is unset or the server does not
// answer (then every window stays off-screen).
class X11Screen {
 public:
  static X11Screen* Get();
  virtual ~X11Screen() = default;
  virtual std::unique_ptr<X11Window> CreateWindow(WindowState& window, X11Window* parent) = 0;
  virtual int ScreenWidth() const = 0;
  virtual int ScreenHeight() const = 0;
  // The connection's file descriptor, readable when events wait.
  virtual int fd() const = 0;
  // Handles every event that has arrived; true when there was any.
  virtual bool Pump() = 0;
  // Shows the top-level window of that class (in any process on the server); false when none.
  virtual bool ShowWindowOfClass(const std::wstring& class_name) = 0;
};

// The kit's side of events from the screen: called by the X11 screen on the UI thread.
WindowState* FindWindowState(WindowHandle handle);
void OnNativeClose(WindowState& window);
void OnNativeExpose(WindowState& window);
void OnNativeMouse(WindowState& window, int x, int y, bool down, bool up);
void OnNativeMoved(WindowState& window, int x, int y);

}  // namespace platform
