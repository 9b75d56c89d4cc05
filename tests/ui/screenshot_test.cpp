// The boxes on a real X server (an Xvfb of the test's own): the window shows exactly the picture
// the off-screen painter makes. The pictures stay in the test's folder under screenshots/ when
// TOLVANE_KEEP_TEST_DIRS is set, for a person to look at.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/window_kit_driver.h"
#include "ui/feedback_tip_box.h"
#include "ui/tiny_message_box.h"
#include "ui_support.h"

// Last: the X headers define macros (None, Bool) that would clash with the ones above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ui {

namespace {

using platform::KitDriver;
using testing_support::TempMachine;
using namespace ui_testing;

// An Xvfb on a display number it picks itself; DISPLAY names it while the object lives.
class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
            "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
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
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The window's pixels as the X server holds them.
cairo_surface_t* Grab(Display* d, const std::wstring& class_name) {
  const std::string wanted(class_name.begin(), class_name.end());
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  Window found = 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_class && wanted == hint.res_class) found = children[i];
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
  }
  if (children) XFree(children);
  if (!found) return nullptr;
  XWindowAttributes attrs;
  XGetWindowAttributes(d, found, &attrs);
  XImage* image = XGetImage(d, found, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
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
int Differences(cairo_surface_t* a, cairo_surface_t* b) {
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

TEST(ScreenshotTest, TheBoxesOnTheXServerMatchTheOffScreenDrawing) {
  TempMachine machine(QuietFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  UseProgramSkin();
  ASSERT_TRUE(platform::WindowKit::HasDisplay());
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(display);
  const auto folder = machine.dir() / "screenshots";
  std::filesystem::create_directories(folder);

  XJGroupCfg group;
  const struct {
    const char* name;
    std::wstring class_name;
    std::function<int()> show;
  } boxes[] = {
      {"message_box", L"tolvane_install_messagebox",
       [&] {
         return TinyMessageBox::Show(0, "quit_install_card", "installing_card", L"退出安装",
                                     L"确定要退出安装澜屿匣舟程序吗？", group, L"退出", L"取消");
       }},
      {"feedback_box", L"tolvane_install_feedback_box",
       [&] { return FeedbackTipBox::Show(0, "installing_card", group); }},
  };
  for (const auto& box : boxes) {
    KitDriver driver(/*use_display=*/true);
    driver.Then([&](KitDriver& d) {
      XSync(display, False);
      usleep(100000);  // the server has drawn what the kit put
      XSync(display, False);
      cairo_surface_t* on_screen = Grab(display, box.class_name);
      ASSERT_TRUE(on_screen) << box.name;
      const std::string drawn = (folder / (std::string(box.name) + "_offscreen.png")).string();
      ASSERT_TRUE(d.TopWindow()->SaveScreenshot(drawn));
      cairo_surface_write_to_png(on_screen,
                                 (folder / (std::string(box.name) + "_x11.png")).c_str());
      cairo_surface_t* off_screen = cairo_image_surface_create_from_png(drawn.c_str());
      EXPECT_EQ(Differences(on_screen, off_screen), 0) << box.name;
      cairo_surface_destroy(off_screen);
      cairo_surface_destroy(on_screen);
      EXPECT_EQ(d.Click("close_btn"), KitDriver::ClickResult::kClicked);
    });
    EXPECT_EQ(box.show(), 8) << box.name;
    EXPECT_TRUE(driver.failures().empty()) << box.name;
  }
  XCloseDisplay(display);
}

}  // namespace

}  // namespace ui
