/*
 * Runs the kit's windows on one UI thread: it keeps the window registry, the timers and the modal
 * loop, and turns mouse input into notifications. KitLoop::Run repeats RunOnce, which hands out
 * posted messages, fires due timers, pumps the screen and repaints dirty windows, and it waits
 * when a turn finds nothing to do. Control setters just mark their window dirty; layout and
 * painting follow later. Other threads come in through PostWindowMessage, whose queue is guarded
 * by a mutex. While a KitDriver exists, it supplies the clock and the scripted steps that run when
 * the loop is idle.
 */
#include "platform/window_kit.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "platform/record_file.h"
#include "platform/window_kit_driver.h"
#include "platform/window_kit_internal.h"

namespace platform {

namespace {

// Takes each wchar_t as a whole code point, which fits the 32-bit wchar_t of Linux. U+4E2D, for
// example, becomes the three bytes E4 B8 AD.
std::string ToUtf8(const std::wstring& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = static_cast<uint32_t>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Messages posted from any thread; the rest of the kit's state belongs to the UI thread.
struct PostQueue {
  // Guards queue and alive; hold it for as short as possible and not while a handler runs, since
  // handlers post messages themselves.
  std::mutex mu;
  std::deque<std::pair<WindowHandle, WindowMessage>> queue;
  // The handles that still take messages: Create adds one, Destroy removes it, and a post to a
  // handle not in here is refused.
  std::set<WindowHandle> alive;
  // Non-blocking, so that DrainWake can read until nothing is left instead of hanging on the last
  // read.
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

PostQueue& Posts() {
  // Never destroyed: threads may post while the process exits.
  static PostQueue* queue = new PostQueue();
  return *queue;
}

// One repeating timer of a control. `due` is in the time of KitLoop::Now, and `seq` grows with
// each SetTimer, so that timers due at the same moment fire in the order they were set.
struct Timer {
  WindowHandle window = 0;
  Control* control = nullptr;
  int id = 0;
  uint32_t period = 0;
  uint64_t due = 0;
  uint64_t seq = 0;
};

struct KitResources {
  std::wstring resource_path;
  // Borrowed, not copied: whoever sets the zip must keep its bytes in place while the kit may read
  // them.
  const void* zip = nullptr;
  size_t zip_size = 0;
  std::string zip_name;
};

KitResources& Resources() {
  static KitResources resources;
  return resources;
}

// The pointers are not owned. Each state belongs to its WindowImplBase, and Destroy takes the
// entry out before the state goes away.
std::map<WindowHandle, WindowState*> g_windows;
// The windows whose modal loops are running, the innermost last; a driver's clicks go to that one.
std::vector<WindowState*> g_modal_stack;
std::vector<Timer> g_timers;
uint64_t g_timer_seq = 0;
// Counted up before use, so the first handle is 1 and 0 stands for no window.
WindowHandle g_next_handle = 0;
KitDriver* g_driver = nullptr;

uint64_t SteadyMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// A read returns the eventfd's counter and sets it to zero; the next one fails because nothing is
// left, and that ends the loop.
void DrainWake() {
  uint64_t value;
  while (read(Posts().wake_fd, &value, sizeof value) > 0) {
  }
}

// Shows the kit's own box for a failure that leaves no window to show: recorded in the machine
// root, written to standard error, and on a display as a plain window.
void ShowKitBox(const std::wstring& title, const std::wstring& content) {
  const nlohmann::json record = {{"box_card", "window_kit"},
                                 {"title", ToUtf8(title)},
                                 {"content", ToUtf8(content)},
                                 {"pid", static_cast<int>(getpid())}};
  AppendRecordLine("message_boxes.jsonl", record.dump());
  std::fprintf(stderr, "%s: %s\n", ToUtf8(title).c_str(), ToUtf8(content).c_str());
}

}  // namespace

// The modal loop and what it runs: posted messages, timers, screen events and painting.
class KitLoop {
 public:
  // With a driver, time stands still until a timer fires or AdvanceClock moves it, so tests do not
  // depend on real time.
  static uint64_t Now() { return g_driver ? g_driver->now_ms_ : SteadyMs(); }

  static bool UsesScreen() { return X11Screen::Get() && (!g_driver || g_driver->use_display_); }

  static bool DispatchPosts() {
    std::deque<std::pair<WindowHandle, WindowMessage>> batch;
    {
      // The batch is swapped out under the lock and handled without it, so a handler can post
      // without a deadlock; what it posts waits for the next call.
      std::lock_guard lock(Posts().mu);
      batch.swap(Posts().queue);
    }
    DrainWake();
    for (auto& [handle, message] : batch) {
      // Looked up afresh for each message, because a handler earlier in the batch may have closed
      // the window; its remaining messages are then dropped.
      if (WindowState* w = FindWindowState(handle)) Dispatch(*w, message);
    }
    return !batch.empty();
  }

  static void Dispatch(WindowState& w, WindowMessage& message) {
    bool handled = false;
    if (message.id == WM_CLOSE) {
      // OnClose can keep the window open by setting `handled`. Otherwise the window is destroyed,
      // with the message's wparam as its close code.
      w.self->OnClose(message.wparam, handled);
      if (!handled && !w.closed) Destroy(w, static_cast<int>(message.wparam));
      return;
    }
    w.self->HandleCustomMessage(message, handled);
  }

  // Fires the earliest timer due at or before `until`; false when none is.
  static bool FireOneTimer(uint64_t until) {
    auto it =
        std::min_element(g_timers.begin(), g_timers.end(), [](const Timer& a, const Timer& b) {
          return a.due != b.due ? a.due < b.due : a.seq < b.seq;
        });
    if (it == g_timers.end() || it->due > until) return false;
    // A copy, because the handler may set or kill timers, which changes g_timers and would leave
    // `it` dangling.
    const Timer fired = *it;
    // Re-armed from its due time rather than from now, so a late timer catches up: with period
    // 100, due at 1000 and the clock at 1250, it fires for 1000, 1100 and 1200. The minimum of 1
    // keeps a period of 0 from being due forever at the same moment.
    it->due += std::max<uint32_t>(it->period, 1);
    // The handler sees the clock at its timer's due time; max keeps the clock from running
    // backwards.
    if (g_driver) g_driver->now_ms_ = std::max(g_driver->now_ms_, fired.due);
    if (WindowState* w = FindWindowState(fired.window)) {
      Notification n{"timer", fired.control, static_cast<uintptr_t>(fired.id), 0};
      w->self->Notify(n);
    }
    return true;
  }

  static bool FireDueTimers() {
    bool any = false;
    const uint64_t now = Now();
    // Bounded, so a timer whose period is shorter than its handler cannot starve the loop.
    for (int i = 0; i < 64 && FireOneTimer(now); ++i) any = true;
    return any;
  }

  static void PaintDirty() {
    for (auto& [handle, w] : g_windows) {
      // The dirty flag stays set on a window that is hidden, so it is painted once it is shown.
      if (!w->native || !w->shown || !w->paint_dirty) continue;
      cairo_surface_t* surface = RenderWindow(*w);
      w->native->Present(surface);
      cairo_surface_destroy(surface);
      w->paint_dirty = false;
    }
  }

  static bool RunOnce() {
    bool busy = DispatchPosts();
    // The call stands left of ||, so it runs even when `busy` is already true; the other way
    // round, posted messages would hold back the timers.
    busy = FireDueTimers() || busy;
    if (UsesScreen()) busy = X11Screen::Get()->Pump() || busy;
    PaintDirty();
    return busy;
  }

  // Waits until a message is posted, a screen event arrives or `timeout_ms` passes (-1: no end).
  static bool Wait(int timeout_ms) {
    // The second slot is counted only when a screen is in use, and poll ignores a descriptor of
    // -1.
    pollfd fds[2] = {{Posts().wake_fd, POLLIN, 0}, {-1, POLLIN, 0}};
    int count = 1;
    if (UsesScreen()) fds[count++] = {X11Screen::Get()->fd(), POLLIN, 0};
    return poll(fds, count, timeout_ms) > 0;
  }

  static int NextTimerWait() {
    if (g_timers.empty() || g_driver) return -1;
    uint64_t due = UINT64_MAX;
    for (const Timer& t : g_timers) due = std::min(due, t.due);
    const uint64_t now = Now();
    // An overdue timer gives 0. Long waits are cut to 60 seconds, which keeps the value within
    // int; the loop then wakes early and works out the rest anew.
    return due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, 60000));
  }

  static int Run(WindowState& w) {
    WindowState* parent = FindWindowState(w.parent);
    // A counter rather than a flag, so a parent with several modal children takes input again when
    // the last of them is done.
    if (parent) ++parent->input_blocks;
    if (!w.shown) w.self->ShowWindow(true);
    g_modal_stack.push_back(&w);
    while (!w.closed) {
      // Starts the next turn at once while there is work, so the code below runs only when the
      // loop is idle.
      if (RunOnce()) continue;
      if (w.closed) break;
      if (g_driver) {
        if (!g_driver->steps_.empty()) {
          KitDriver::Step step = std::move(g_driver->steps_.front());
          // Taken off the queue before it runs, because a step may open another modal window,
          // whose loop then goes on with the steps that remain.
          g_driver->steps_.pop_front();
          step(*g_driver);
          continue;
        }
        // With no steps left, a worker thread still gets this much real time to post something.
        // After that the window is closed as stalled and a failure is noted, so the test ends
        // instead of hanging.
        if (Wait(static_cast<int>(g_driver->stall_grace_.count()))) continue;
        g_driver->failures_.push_back("the modal loop of " + ToUtf8(w.class_name) +
                                      " waits on nothing");
        Destroy(w, kLoopStalled);
        break;
      }
      if (!UsesScreen()) {
        // With neither display nor driver, nobody can click. A window that gives a code is closed
        // with it; one that gives none stays open for messages and timers.
        if (std::optional<int> code = w.self->UnattendedCloseCode()) {
          Destroy(w, *code);
          break;
        }
      }
      Wait(NextTimerWait());
    }
    g_modal_stack.pop_back();
    if (parent && FindWindowState(parent->handle)) --parent->input_blocks;
    return w.close_code;
  }

  // Takes the window out of every registry that could still reach it, but leaves its WindowState
  // and controls to their owner, so close_code can be read afterwards. A second call does nothing,
  // and the first code stands.
  static void Destroy(WindowState& w, int code) {
    if (w.closed) return;
    w.closed = true;
    w.close_code = code;
    w.shown = false;
    {
      std::lock_guard lock(Posts().mu);
      Posts().alive.erase(w.handle);
    }
    std::erase_if(g_timers, [&](const Timer& t) { return t.window == w.handle; });
    g_windows.erase(w.handle);
    w.native.reset();
  }
};

// --- Control ---------------------------------------------------------------------------------

Control::Control(ControlKind kind, std::string name) : kind_(kind), name_(std::move(name)) {}

bool Control::Is(KindCheck check) const {
  switch (check) {
    case KindCheck::kContainer:
      return kind_ == ControlKind::kVerticalLayout || kind_ == ControlKind::kHorizontalLayout;
    case KindCheck::kLabel:
      // Wider than the kind of the same name: buttons, options, progress bars and edits pass as
      // labels too.
      return kind_ == ControlKind::kLabel || kind_ == ControlKind::kButton ||
             kind_ == ControlKind::kOption || kind_ == ControlKind::kProgress ||
             kind_ == ControlKind::kEdit;
    case KindCheck::kButton:
      return kind_ == ControlKind::kButton || kind_ == ControlKind::kOption;
    case KindCheck::kOption:
      return kind_ == ControlKind::kOption;
    case KindCheck::kProgress:
      return kind_ == ControlKind::kProgress;
    case KindCheck::kEdit:
      return kind_ == ControlKind::kEdit;
  }
  return false;
}

bool Control::IsShown() const {
  // A control can have its own visible flag set and still be out of sight because a layout above
  // it is hidden.
  for (const Control* c = this; c; c = c->parent_) {
    if (!c->a_.visible) return false;
  }
  return true;
}

const KitRect& Control::GetPos() const {
  // Brings the layout up to date first, so a position read right after a change reflects that
  // change.
  if (window_) ArrangeWindow(KitAccess::State(*window_));
  return pos_;
}

void Control::Invalidate() {
  // A control not yet attached to a window has nothing to mark. Several changes in one turn of the
  // loop cost a single repaint.
  if (!window_) return;
  WindowState& w = KitAccess::State(*window_);
  w.layout_dirty = true;
  w.paint_dirty = true;
}

void Control::SetVisible(bool visible) {
  if (a_.visible == visible) return;
  a_.visible = visible;
  if (!visible && window_) {
    WindowState& w = KitAccess::State(*window_);
    // Gives up hover and press, so a press begun before hiding cannot become a click if the
    // control is shown again before the release.
    if (w.hot == this) w.hot = nullptr;
    if (w.pressed == this) w.pressed = nullptr;
  }
  Invalidate();
}

void Control::SetEnabled(bool enabled) {
  a_.enabled = enabled;
  Invalidate();
}

void Control::SetText(const std::wstring& text) {
  a_.text = text;
  Invalidate();
}

void Control::SetTextColor(uint32_t argb) {
  a_.text_color = argb;
  Invalidate();
}

void Control::SetTextPadding(const KitRect& padding) {
  a_.text_padding = padding;
  Invalidate();
}

void Control::SetPadding(const KitRect& padding) {
  a_.padding = padding;
  Invalidate();
}

void Control::SetBkImage(const std::wstring& image) {
  a_.bk_image = image;
  Invalidate();
}

void Control::SetNormalImage(const std::wstring& image) {
  a_.normal_image = image;
  Invalidate();
}

void Control::SetHotImage(const std::wstring& image) {
  a_.hot_image = image;
  Invalidate();
}

void Control::SetPushedImage(const std::wstring& image) {
  a_.pushed_image = image;
  Invalidate();
}

void Control::Selected(bool selected, bool notify) {
  // No change means no notification, so a handler that sets the same state again does not call
  // itself without end.
  if (a_.selected == selected) return;
  a_.selected = selected;
  Invalidate();
  if (notify && window_ && !KitAccess::State(*window_).closed) {
    Notification n{"selectchanged", this, 0, 0};
    window_->Notify(n);
  }
}

void Control::SetValue(int value) {
  // A value outside the range is ignored, not clamped: with a range of 0 to 100, setting 101
  // leaves the old value.
  if (value < a_.min || value > a_.max || value == a_.value) return;
  a_.value = value;
  Invalidate();
}

bool Control::SetTimer(int id, uint32_t period_ms) {
  if (!window_) return false;
  WindowState& w = KitAccess::State(*window_);
  // Timers can be set from InitWindow on; before Create has registered the window, or after it has
  // closed, the call fails.
  if (!w.created || w.closed) return false;
  // Setting an id that is already running replaces that timer and starts its period afresh.
  KillTimer(id);
  g_timers.push_back(Timer{w.handle, this, id, period_ms,
                           KitLoop::Now() + std::max<uint32_t>(period_ms, 1), ++g_timer_seq});
  return true;
}

void Control::KillTimer(int id) {
  // Ids belong to their control, so two controls can use the same id without disturbing each
  // other.
  std::erase_if(g_timers, [&](const Timer& t) { return t.control == this && t.id == id; });
}

// --- WindowKit -------------------------------------------------------------------------------

void WindowKit::SetInstance(const void*) {}

void WindowKit::SetResourcePath(const std::wstring& folder) { Resources().resource_path = folder; }

const std::wstring& WindowKit::GetResourcePath() { return Resources().resource_path; }

void WindowKit::SetResourceZip(const void* bytes, size_t size, const std::string& name) {
  Resources().zip = bytes;
  // A null pointer clears the zip, and the size and name are reset with it whatever was passed.
  Resources().zip_size = bytes ? size : 0;
  Resources().zip_name = bytes ? name : "";
}

const void* WindowKit::GetResourceZip() { return Resources().zip; }

size_t WindowKit::GetResourceZipSize() { return Resources().zip_size; }

bool WindowKit::HasDisplay() { return X11Screen::Get() != nullptr; }

bool PostWindowMessage(WindowHandle window, WindowMessage message) {
  PostQueue& posts = Posts();
  {
    std::lock_guard lock(posts.mu);
    if (!posts.alive.count(window)) return false;  // `message` and its payload go with this frame
    posts.queue.emplace_back(window, std::move(message));
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(posts.wake_fd, &one, sizeof one);
  // True says that the message was queued, not that it will be handled: it is dropped if the
  // window closes first.
  return true;
}

void ForceForegroundWindow(WindowHandle window) {
  WindowState* w = FindWindowState(window);
  if (!w) return;
  w->self->ShowWindow(true);
  if (w->native) w->native->ForceForeground();
}

bool ShowWindowOfClass(const std::wstring& class_name) {
  X11Screen* screen = X11Screen::Get();
  return screen && screen->ShowWindowOfClass(class_name);
}

WindowState* FindWindowState(WindowHandle handle) {
  auto it = g_windows.find(handle);
  return it == g_windows.end() ? nullptr : it->second;
}

// Goes through the posted WM_CLOSE like a close from code, so OnClose can still refuse it.
void OnNativeClose(WindowState& w) { w.self->Close(0); }

void OnNativeExpose(WindowState& w) { w.paint_dirty = true; }

void OnNativeMoved(WindowState& w, int x, int y) {
  w.x = x;
  w.y = y;
}

void OnNativeMouse(WindowState& w, int x, int y, bool down, bool up) {
  // A window with a modal child open ignores the mouse altogether, hover included.
  if (w.input_blocks > 0 || w.closed) return;
  Control* hit = w.self->HitTest(x, y);
  if (hit != w.hot) {
    w.hot = hit;
    w.paint_dirty = true;
  }
  if (down) {
    w.pressed = hit && hit->IsEnabled() && hit->Is(KindCheck::kButton) ? hit : nullptr;
    w.paint_dirty = true;
  }
  if (up) {
    Control* pressed = w.pressed;
    // Cleared before the click is handled, because the handler may run a nested modal loop or
    // close the window.
    w.pressed = nullptr;
    w.paint_dirty = true;
    // A click needs press and release on the same control; dragging off a button before letting go
    // cancels it.
    if (pressed && pressed == hit) w.self->ClickAt(x, y);
  }
}

// --- WindowImplBase --------------------------------------------------------------------------

WindowImplBase::WindowImplBase() : state_(std::make_unique<WindowState>()) { state_->self = this; }

WindowImplBase::~WindowImplBase() {
  // g_windows and the timers hold raw pointers to this window, so one that was not closed has to
  // leave them now; for a closed window this does nothing.
  if (state_->created) KitLoop::Destroy(*state_, 0);
  // Timers of controls that outlive their window's registration are gone with it.
}

WindowHandle WindowImplBase::Create(WindowHandle parent, const std::wstring& title, uint32_t style,
                                    uint32_t, int x, int y, int width, int height) {
  WindowState& w = *state_;
  w.class_name = GetWindowClassName();
  const std::wstring skin = GetSkinFile();
  Layout layout;
  std::string error;
  if (!LoadLayout(ToUtf8(skin), &layout, &error)) {
    // A window without its layout cannot work, so the failure is recorded and the process ends.
    // _Exit does not flush the streams, hence the fflush before it.
    ShowKitBox(L"Duilib", L"加载资源文件失败：" + skin);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  w.handle = ++g_next_handle;
  w.parent = parent;
  w.title = title;
  w.root = std::move(layout.root);
  // A width or height of 0 or less takes the size given in the layout.
  w.width = width > 0 ? width : layout.width;
  w.height = height > 0 ? height : layout.height;
  w.caption = layout.caption;
  w.round_w = layout.round_w;
  w.round_h = layout.round_h;
  w.fonts = std::move(layout.fonts);
  w.x = x == kDefaultPosition ? 0 : x;
  w.y = y == kDefaultPosition ? 0 : y;
  KitAccess::Attach(*w.root, this);
  g_windows[w.handle] = &w;
  {
    std::lock_guard lock(Posts().mu);
    // From here on other threads can post to the handle; the messages wait until a loop runs.
    Posts().alive.insert(w.handle);
  }
  if (KitLoop::UsesScreen()) {
    WindowState* owner = FindWindowState(parent);
    w.native = X11Screen::Get()->CreateWindow(w, owner ? owner->native.get() : nullptr);
  }
  // Set before InitWindow, because SetTimer refuses a window that is not created yet.
  w.created = true;
  InitWindow();
  // Shown after InitWindow, so that the window first appears with its contents filled in.
  if (style & WS_VISIBLE) ShowWindow(true);
  return w.handle;
}

bool WindowImplBase::SetIcon(int) { return false; }

void WindowImplBase::CenterWindow() {
  WindowState& w = *state_;
  int left = 0, top = 0, width = 1920, height = 1080;
  if (X11Screen* screen = X11Screen::Get()) {
    width = screen->ScreenWidth();
    height = screen->ScreenHeight();
  }
  // The owner's rectangle replaces the screen's when there is an owner. Without either, 1920 x
  // 1080 is assumed: a 420 x 440 window then lands at 750, 320.
  if (WindowState* owner = FindWindowState(w.parent)) {
    left = owner->x;
    top = owner->y;
    width = owner->width;
    height = owner->height;
  }
  w.x = left + (width - w.width) / 2;
  w.y = top + (height - w.height) / 2;
  if (w.native) w.native->Move(w.x, w.y);
}

void WindowImplBase::ResizeClient(int width, int height) {
  WindowState& w = *state_;
  w.width = width;
  w.height = height;
  w.layout_dirty = w.paint_dirty = true;
  if (w.native) w.native->Resize(width, height);
}

void WindowImplBase::ShowWindow(bool show) {
  WindowState& w = *state_;
  if (w.closed) return;
  w.shown = show;
  w.paint_dirty = true;
  if (w.native) w.native->Show(show);
}

void WindowImplBase::Minimize() {
  if (state_->native) state_->native->Minimize();
}

void WindowImplBase::BringToForeground() {
  ShowWindow(true);
  if (state_->native) state_->native->Raise();
}

int WindowImplBase::ShowModal() {
  // A window that was closed before its loop began, for instance by a message handled earlier,
  // returns its code at once instead of waiting.
  if (!state_->created || state_->closed) return state_->close_code;
  return KitLoop::Run(*state_);
}

// Posts the close instead of destroying the window here, so a handler can call it and go on using
// its controls. The window goes when the loop next hands out messages.
void WindowImplBase::Close(int code) {
  WindowMessage message;
  message.id = WM_CLOSE;
  message.wparam = static_cast<uintptr_t>(code);
  PostWindowMessage(state_->handle, std::move(message));
}

WindowHandle WindowImplBase::GetHWND() const { return state_->handle; }
WindowHandle WindowImplBase::GetParent() const { return state_->parent; }
const std::wstring& WindowImplBase::GetTitle() const { return state_->title; }
int WindowImplBase::ClientWidth() const { return state_->width; }
int WindowImplBase::ClientHeight() const { return state_->height; }
bool WindowImplBase::IsWindowVisible() const { return state_->shown; }
bool WindowImplBase::IsEnabledForInput() const { return state_->input_blocks == 0; }
Control* WindowImplBase::GetRoot() const { return state_->root.get(); }

namespace {

Control* FindByName(Control* c, const std::string& name) {
  if (!c) return nullptr;
  // Searches depth first and takes the first match, so with duplicate names the earlier control in
  // the layout wins.
  if (c->name() == name) return c;
  for (const auto& child : c->children()) {
    if (Control* found = FindByName(child.get(), name)) return found;
  }
  return nullptr;
}

Control* Hit(Control* c, int x, int y) {
  if (!c->IsVisible()) return nullptr;
  const bool inside = c->GetPos().Contains(x, y);
  // Children are drawn in order, so the last one under the point lies on top.
  for (auto it = c->children().rbegin(); it != c->children().rend(); ++it) {
    // Floating children may lie outside their parent's rectangle, so they are tried even when the
    // point misses the parent.
    if (!inside && !(*it)->attributes().is_float) continue;
    if (Control* found = Hit(it->get(), x, y)) return found;
  }
  // Layouts and controls without mouse input let the point through, and the caller goes on to the
  // sibling drawn beneath.
  if (!inside || c->Is(KindCheck::kContainer) || !c->attributes().mouse) return nullptr;
  return c;
}

}  // namespace

Control* WindowImplBase::FindControl(const std::string& name, KindCheck kind) const {
  Control* c = FindByName(state_->root.get(), name);
  // A control of the right name but the wrong kind gives null, as a missing one does.
  return c && c->Is(kind) ? c : nullptr;
}

Control* WindowImplBase::FindControl(const std::string& name) const {
  return FindByName(state_->root.get(), name);
}

Control* WindowImplBase::HitTest(int x, int y) {
  if (!state_->root) return nullptr;
  ArrangeWindow(*state_);
  return Hit(state_->root.get(), x, y);
}

void WindowImplBase::ClickAt(int x, int y) {
  WindowState& w = *state_;
  // Checked here too, because KitDriver::Click calls this without passing through OnNativeMouse.
  if (w.closed || !w.shown || w.input_blocks > 0) return;
  Control* hit = HitTest(x, y);
  if (!hit || !hit->IsEnabled() || !hit->Is(KindCheck::kButton)) return;
  Notification n{"click", hit, 0, 0};
  Notify(n);
  // The option changes state after the click has been handled, as the kit's options do.
  if (hit->kind() == ControlKind::kOption && !w.closed) hit->Selected(!hit->IsSelected(), true);
}

bool WindowImplBase::SaveScreenshot(const std::string& native_path) {
  // Renders afresh from the window's state, so it needs no native window and works without a
  // display.
  cairo_surface_t* surface = RenderWindow(*state_);
  const bool ok = cairo_surface_write_to_png(surface, native_path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// --- KitDriver -------------------------------------------------------------------------------

KitDriver::KitDriver(bool use_display) : use_display_(use_display) { g_driver = this; }

KitDriver::~KitDriver() {
  // A driver made later may have taken this one's place, and it must stay in force.
  if (g_driver == this) g_driver = nullptr;
}

KitDriver& KitDriver::Then(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

WindowImplBase* KitDriver::TopWindow() const {
  return g_modal_stack.empty() ? nullptr : g_modal_stack.back()->self;
}

KitDriver::ClickResult KitDriver::Click(const std::string& name) {
  WindowImplBase* top = TopWindow();
  if (!top) return ClickResult::kNoWindow;
  Control* c = top->FindControl(name);
  if (!c) return ClickResult::kNoSuchControl;
  // The checks run from the outside in, so the result names the first obstacle a user would meet.
  if (!top->IsWindowVisible() || !c->IsShown()) return ClickResult::kHidden;
  top->HitTest(0, 0);  // lays the window out
  const KitRect& pos = c->GetPos();
  const int x = pos.left + pos.width() / 2;
  const int y = pos.top + pos.height() / 2;
  // The click goes to the middle of the control, so it counts as covered when another control lies
  // over that point or when the layout gave it no area.
  if (pos.width() <= 0 || pos.height() <= 0 || top->HitTest(x, y) != c)
    return ClickResult::kCovered;
  if (!c->IsEnabled()) return ClickResult::kDisabled;
  top->ClickAt(x, y);
  return ClickResult::kClicked;
}

bool KitDriver::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  // Uses the real clock even though a driver exists, since what it waits for is usually work on
  // another thread.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      failures_.push_back("a wait for a condition ran out");
      return false;
    }
    // Waits 5 ms at most, because the condition may come true without anything waking the loop.
    if (!KitLoop::RunOnce()) KitLoop::Wait(5);
  }
  return true;
}

void KitDriver::AdvanceClock(std::chrono::milliseconds by) {
  const uint64_t target = now_ms_ + static_cast<uint64_t>(by.count());
  // Fires the timers in order, each at its own due time, including repeats: a timer of period 100
  // set at 0 fires at 100 and 200 when the clock advances by 250, which then stands at 250.
  while (KitLoop::FireOneTimer(target)) {
  }
  now_ms_ = target;
}

const char* ToString(KitDriver::ClickResult result) {
  switch (result) {
    case KitDriver::ClickResult::kClicked:
      return "clicked";
    case KitDriver::ClickResult::kNoSuchControl:
      return "no such control";
    case KitDriver::ClickResult::kHidden:
      return "hidden";
    case KitDriver::ClickResult::kCovered:
      return "covered";
    case KitDriver::ClickResult::kDisabled:
      return "disabled";
    case KitDriver::ClickResult::kNoWindow:
      return "no window";
  }
  return "?";
}

}  // namespace platform
