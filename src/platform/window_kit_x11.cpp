// The kit's windows on an X server: one undecorated X window per skinned window, showing the image
// the painter made, and the pointer and close events that come back from it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/window_kit_internal.h"

namespace platform {

namespace {

// Both the class name set on a window and the one searched for by ShowWindowOfClass pass through
// here, so the two can be compared byte by byte.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (wchar_t wc : text) {
    const uint32_t c = static_cast<uint32_t>(wc);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

class XWindow;

// Holds the one connection to the server, which the windows borrow through display(). Events are
// read here and matched to a window through AllWindows, then handed to the kit's OnNative
// functions with that window's state.
class XScreen : public X11Screen {
 public:
  explicit XScreen(Display* display) : display_(display) {
    // False as the last argument creates an atom that the server does not know yet, so each lookup
    // yields a usable value. They are fetched once here because each one costs a round trip.
    wm_protocols_ = XInternAtom(display_, "WM_PROTOCOLS", False);
    wm_delete_ = XInternAtom(display_, "WM_DELETE_WINDOW", False);
    net_wm_name_ = XInternAtom(display_, "_NET_WM_NAME", False);
    utf8_ = XInternAtom(display_, "UTF8_STRING", False);
    motif_hints_ = XInternAtom(display_, "_MOTIF_WM_HINTS", False);
    handle_atom_ = XInternAtom(display_, "_TOLVANE_WINDOW_HANDLE", False);
    net_active_window_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    net_wm_state_ = XInternAtom(display_, "_NET_WM_STATE", False);
    net_wm_state_above_ = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
    // Xlib's default handler ends the process on any protocol error; a focus request that races a
    // window manager's mapping (BadMatch) must not end the installer.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }

  std::unique_ptr<X11Window> CreateWindow(WindowState& window, X11Window* parent) override;

  int ScreenWidth() const override { return DisplayWidth(display_, DefaultScreen(display_)); }
  int ScreenHeight() const override { return DisplayHeight(display_, DefaultScreen(display_)); }
  // Drain Pump before waiting on this descriptor: Xlib may already have read events into its own
  // queue, and the descriptor then stays quiet although there is work.
  int fd() const override { return ConnectionNumber(display_); }

  // XPending also sends out buffered requests and does not block, so XNextEvent is called only
  // when an event is there. The result tells whether any event was taken, even one that belongs to
  // none of the windows.
  bool Pump() override {
    bool any = false;
    while (XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      any = true;
      Handle(event);
    }
    return any;
  }

  // Looks at the direct children of the root window and maps the first whose class matches,
  // including windows of other programs. It neither raises the window nor gives it the focus.
  bool ShowWindowOfClass(const std::wstring& class_name) override {
    const std::string wanted = ToUtf8(class_name);
    Window root_return, parent_return;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent_return, &children,
                    &count)) {
      return false;
    }
    bool found = false;
    for (unsigned int i = 0; i < count && !found; ++i) {
      XClassHint hint{};
      if (!XGetClassHint(display_, children[i], &hint)) continue;
      // The comparison has to come before the frees below, since Xlib allocated both strings for
      // this call.
      found = hint.res_class && wanted == hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
      if (found) {
        XMapWindow(display_, children[i]);
        XFlush(display_);
      }
    }
    if (children) XFree(children);
    return found;
  }

  Display* display() const { return display_; }
  // Set once in the constructor and public because XWindow reads them when it sets properties and
  // sends messages.
  Atom wm_delete_, wm_protocols_, net_wm_name_, utf8_, motif_hints_, handle_atom_;
  Atom net_active_window_, net_wm_state_, net_wm_state_above_;

 private:
  void Handle(const XEvent& event);

  Display* display_;
};

// Keeps the handle and not the WindowState itself: for each event the state is looked up again,
// and the event is dropped when there is none.
class XWindow : public X11Window {
 public:
  XWindow(XScreen* screen, WindowState& state, XWindow* parent)
      : screen_(screen), handle_(state.handle) {
    Display* d = screen_->display();
    const int s = DefaultScreen(d);
    XSetWindowAttributes attrs{};
    attrs.background_pixel = BlackPixel(d, s);
    attrs.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                       LeaveWindowMask | StructureNotifyMask;
    // X refuses a window with a zero side, hence the minimum of 1. The window starts unmapped and
    // appears only with Show or ForceForeground.
    window_ = XCreateWindow(d, DefaultRootWindow(d), state.x, state.y, std::max(state.width, 1),
                            std::max(state.height, 1), 0, CopyFromParent, InputOutput,
                            CopyFromParent, CWBackPixel | CWEventMask, &attrs);
    const std::string title = ToUtf8(state.title);
    XStoreName(d, window_, title.c_str());
    // XStoreName sets the traditional title property; this one declares the text as UTF-8, which
    // window managers prefer for non-Latin titles. Format 8 means that the length counts bytes.
    XChangeProperty(d, window_, screen_->net_wm_name_, screen_->utf8_, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    // Not const, because XClassHint takes plain char pointers. The same string serves as instance
    // and class name, and ShowWindowOfClass compares the class.
    std::string name = ToUtf8(state.class_name);
    XClassHint hint{name.data(), name.data()};
    XSetClassHint(d, window_, &hint);
    // Announcing this protocol makes the window manager send a message on close, which Handle
    // passes on. Without it a manager may simply cut the connection.
    Atom protocols[] = {screen_->wm_delete_};
    XSetWMProtocols(d, window_, protocols, 1);
    // The skin draws the whole frame: no decoration from the window manager.
    const long motif[5] = {2, 0, 0, 0, 0};
    XChangeProperty(d, window_, screen_->motif_hints_, screen_->motif_hints_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(motif), 5);
    // Xlib takes format 32 data as an array of long, even where a long has 64 bits, so the handle
    // is widened first and the count of 1 means one long.
    const unsigned long handle = static_cast<unsigned long>(handle_);
    XChangeProperty(d, window_, screen_->handle_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&handle), 1);
    if (parent) XSetTransientForHint(d, window_, parent->window_);
    gc_ = XCreateGC(d, window_, 0, nullptr);
    XFlush(d);
  }

  ~XWindow() override {
    Display* d = screen_->display();
    XFreeGC(d, gc_);
    XDestroyWindow(d, window_);
    XFlush(d);
  }

  // Every request here is followed by a flush, because Xlib only buffers it; otherwise it might
  // not reach the server until the next event is read.
  void Show(bool show) override {
    Display* d = screen_->display();
    if (show) {
      XMapRaised(d, window_);
    } else {
      XUnmapWindow(d, window_);
    }
    XFlush(d);
  }

  void Move(int x, int y) override {
    XMoveWindow(screen_->display(), window_, x, y);
    XFlush(screen_->display());
  }

  void Resize(int width, int height) override {
    XResizeWindow(screen_->display(), window_, std::max(width, 1), std::max(height, 1));
    XFlush(screen_->display());
  }

  // Copies the pixels into the window once. The server need not keep them when the window is
  // covered, so each expose has to present again. On a screen of less than 24 bits depth nothing
  // is drawn.
  void Present(cairo_surface_t* surface) override {
    Display* d = screen_->display();
    const int s = DefaultScreen(d);
    Visual* visual = DefaultVisual(d, s);
    if (DefaultDepth(d, s) < 24) return;
    const int width = cairo_image_surface_get_width(surface);
    const int height = cairo_image_surface_get_height(surface);
    // The painter's RGB24 pixels are the server's 24-bit TrueColor ZPixmap pixels.
    XImage* image = XCreateImage(d, visual, 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(cairo_image_surface_get_data(surface)),
                                 width, height, 32, cairo_image_surface_get_stride(surface));
    if (!image) return;
    XPutImage(d, window_, gc_, image, 0, 0, 0, 0, width, height);
    image->data = nullptr;  // owned by the surface
    XDestroyImage(image);
    XFlush(d);
  }

  void Minimize() override {
    XIconifyWindow(screen_->display(), window_, DefaultScreen(screen_->display()));
    XFlush(screen_->display());
  }

  void Raise() override {
    XRaiseWindow(screen_->display(), window_);
    XSetInputFocus(screen_->display(), window_, RevertToParent, CurrentTime);
    XFlush(screen_->display());
  }

  void ForceForeground() override {
    Display* d = screen_->display();
    XMapRaised(d, window_);
    // Above everything for a moment, then back among the normal windows, and activated: what a
    // window manager grants a program that asks as a pager does.
    SendToWindowManager(screen_->net_wm_state_, 1, screen_->net_wm_state_above_);
    // The first number is the action of a state request: 1 in the line above adds the state, 0
    // here removes it. In the activation request below, the 2 names a pager as the source.
    SendToWindowManager(screen_->net_wm_state_, 0, screen_->net_wm_state_above_);
    SendToWindowManager(screen_->net_active_window_, 2, CurrentTime);
    XRaiseWindow(d, window_);
    // The focus needs a viewable window; a window manager maps it in its own time.
    for (int i = 0; i < 40; ++i) {
      // The round trip makes sure the server has handled the requests so far before the state is
      // asked for. With 40 tries and 5 ms between them, the sleeps block the caller for about 200
      // ms at most; if the window is still not viewable, no focus is set.
      XSync(d, False);
      XWindowAttributes attrs;
      if (XGetWindowAttributes(d, window_, &attrs) && attrs.map_state == IsViewable) {
        XSetInputFocus(d, window_, RevertToParent, CurrentTime);
        break;
      }
      usleep(5000);
    }
    XFlush(d);
  }

  void SetIcon(const std::string&) override {}

  Window window() const { return window_; }

 private:
  // Such requests go to the root window with the two substructure masks, because that is where a
  // window manager listens; the window field says which window is meant. The zeroed event leaves
  // the unused data fields at 0.
  void SendToWindowManager(Atom type, long first, long second) {
    Display* d = screen_->display();
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = type;
    event.xclient.format = 32;
    event.xclient.data.l[0] = first;
    event.xclient.data.l[1] = second;
    event.xclient.data.l[3] = 1;  // _NET_WM_STATE: the source of the request is an application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
  }

 public:
  WindowHandle handle() const { return handle_; }

 private:
  XScreen* screen_;
  WindowHandle handle_;
  Window window_ = 0;
  GC gc_ = nullptr;
};

// The pointers are not owned. TrackedWindow adds and removes them, and XScreen::Handle searches
// them for each event.
std::vector<XWindow*>& AllWindows() {
  static std::vector<XWindow*> windows;
  return windows;
}

// Registers only after the base constructor has made the X window. On destruction this body runs
// before the base destructor, so the list never holds a window that is already destroyed.
class TrackedWindow : public XWindow {
 public:
  TrackedWindow(XScreen* screen, WindowState& state, XWindow* parent)
      : XWindow(screen, state, parent) {
    AllWindows().push_back(this);
  }
  ~TrackedWindow() override { std::erase(AllWindows(), this); }
};

// The cast is unchecked: the parent must be null or a window made by this function.
std::unique_ptr<X11Window> XScreen::CreateWindow(WindowState& window, X11Window* parent) {
  return std::make_unique<TrackedWindow>(this, window, static_cast<XWindow*>(parent));
}

// Events may still be queued for a window that has since been destroyed. It is no longer in the
// list, so no state is found and they are dropped.
void XScreen::Handle(const XEvent& event) {
  WindowState* state = nullptr;
  for (XWindow* w : AllWindows()) {
    if (w->window() == event.xany.window) state = FindWindowState(w->handle());
  }
  if (!state) return;
  switch (event.type) {
    case Expose:
      // The count says how many exposes are still to follow. Three rectangles arrive with 2, 1 and
      // 0, and only the last leads to a repaint.
      if (event.xexpose.count == 0) OnNativeExpose(*state);
      break;
    case MotionNotify:
      OnNativeMouse(*state, event.xmotion.x, event.xmotion.y, false, false);
      break;
    case ButtonPress:
      // Only the left button counts. The two flags stand for press and release, and both are false
      // for a plain move.
      if (event.xbutton.button == Button1) {
        OnNativeMouse(*state, event.xbutton.x, event.xbutton.y, true, false);
      }
      break;
    case ButtonRelease:
      if (event.xbutton.button == Button1) {
        OnNativeMouse(*state, event.xbutton.x, event.xbutton.y, false, true);
      }
      break;
    case LeaveNotify:
      // The pointer has left the window, so a point above and to the left of the client area is
      // reported.
      OnNativeMouse(*state, -1, -1, false, false);
      break;
    case ConfigureNotify:
      // The server sends this for a change of size as well as of place, but only the position is
      // passed on.
      OnNativeMoved(*state, event.xconfigure.x, event.xconfigure.y);
      break;
    case ClientMessage:
      // In a protocol message the first data item is the atom of the protocol. The data items are
      // signed longs, hence the cast before comparing.
      if (static_cast<Atom>(event.xclient.data.l[0]) == wm_delete_) OnNativeClose(*state);
      break;
    default:
      break;
  }
}

}  // namespace

// Returns null when DISPLAY is unset or empty or the connection fails, so callers must be ready
// for that. A null result is kept as well: later calls do not try again.
X11Screen* X11Screen::Get() {
  // The display named when the first window asks; kept for the process.
  static X11Screen* screen = []() -> X11Screen* {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    Display* display = XOpenDisplay(name);
    return display ? new XScreen(display) : nullptr;
  }();
  return screen;
}

}  // namespace platform
