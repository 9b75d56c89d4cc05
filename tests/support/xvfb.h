// An X server of the test's own for window tests: an Xvfb on a display number it picks itself,
// and readers of the windows on it (by WM_CLASS) and of their pixels. DISPLAY is left to the
// caller: set it from display() for the process or its children.
//
// Not thread-safe: use it on the test's thread. Include X11 headers after every other header
// (they define macros such as None and Bool).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cairo.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace testing_support {

class Xvfb {
 public:
  Xvfb(const char* screen = "1024x768x24") {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // The server ends with the test, however the test ends.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten",
            "tcp", "-noreset", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":<n>", empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The top-level window whose WM_CLASS class is `class_name`; 0 when there is none.
inline Window FindWindowOfClass(Display* d, const std::string& class_name) {
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_class && class_name == hint.res_class) found = children[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  return found;
}

// The window's pixels as the X server holds them, as a new RGB24 surface the caller destroys;
// null when they cannot be read.
inline cairo_surface_t* GrabWindow(Display* d, Window window) {
  XWindowAttributes attrs;
  if (!window || !XGetWindowAttributes(d, window, &attrs)) return nullptr;
  XImage* image = XGetImage(d, window, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
  if (!image) return nullptr;
  cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, attrs.width, attrs.height);
  cairo_surface_flush(out);
  for (int y = 0; y < attrs.height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(out) +
                                            y * cairo_image_surface_get_stride(out));
    for (int x = 0; x < attrs.width; ++x) row[x] = XGetPixel(image, x, y) & 0xFFFFFF;
  }
  cairo_surface_mark_dirty(out);
  XDestroyImage(image);
  return out;
}

// Pixels that differ between the two pictures (all of them when the sizes differ).
inline int CountDifferentPixels(cairo_surface_t* a, cairo_surface_t* b) {
  const int w = cairo_image_surface_get_width(a), h = cairo_image_surface_get_height(a);
  if (w != cairo_image_surface_get_width(b) || h != cairo_image_surface_get_height(b)) return w * h;
  int differ = 0;
  for (int y = 0; y < h; ++y) {
    auto* ra = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(a) +
                                           y * cairo_image_surface_get_stride(a));
    auto* rb = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(b) +
                                           y * cairo_image_surface_get_stride(b));
    for (int x = 0; x < w; ++x) differ += (ra[x] & 0xFFFFFF) != (rb[x] & 0xFFFFFF);
  }
  return differ;
}

}  // namespace testing_support
