// The boxes and the main window on a real X server (an Xvfb of the test's own): a window shows
// exactly the picture the off-screen painter makes. The pictures stay in the test's folder under
// screenshots/ when TOLVANE_KEEP_TEST_DIRS is set, for a person to look at.
#include <cairo.h>
#include <gtest/gtest.h>

#include "platform/window_kit_driver.h"
#include "ui/feedback_tip_box.h"
#include "ui/install_window.h"
#include "ui/tiny_message_box.h"
#include "window_test_support.h"

// Last: the X headers define macros (None, Bool) that would clash with the ones above.
#include "support/xvfb.h"

namespace ui {

namespace {

using platform::KitDriver;
using testing_support::TempMachine;
using testing_support::Xvfb;
using namespace ui_testing;

// Each box is shown on the X server, grabbed from there, and compared with the picture the kit
// paints off screen.
TEST(ScreenshotTest, TheBoxesOnTheXServerMatchTheOffScreenDrawing) {
  TempMachine machine(QuietFacts());
  base::ProductPaths::Instance().Init(L"Tolvane");
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  // Has to come before HasDisplay and before a window is made, so that the kit connects to this
  // server. The 1 replaces a DISPLAY that is already set.
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  UseProgramSkin();
  ASSERT_TRUE(platform::WindowKit::HasDisplay());
  // The test's own connection, used to find and grab windows apart from the one the kit draws
  // through.
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(display);
  const auto folder = machine.dir() / "screenshots";
  std::filesystem::create_directories(folder);

  XJGroupCfg group;
  // The class name is how the box is found on the server; show blocks until the box closes and
  // gives its result.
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
    // Queued before box.show(), because that call does not return while the box is open. The step
    // runs during it and has to close the box itself.
    driver.Then([&](KitDriver& d) {
      // XSync waits for requests sent on this connection, not for the kit's, so the pause between
      // the two calls gives the kit's drawing time to arrive.
      XSync(display, False);
      usleep(100000);  // the server has drawn what the kit put
      XSync(display, False);
      cairo_surface_t* on_screen = testing_support::GrabWindow(
          display, testing_support::FindWindowOfClass(
                       display, std::string(box.class_name.begin(), box.class_name.end())));
      ASSERT_TRUE(on_screen) << box.name;
      const std::string drawn = (folder / (std::string(box.name) + "_offscreen.png")).string();
      ASSERT_TRUE(d.TopWindow()->SaveScreenshot(drawn));
      // Both pictures are written before the comparison, so they are there to look at when it
      // fails.
      cairo_surface_write_to_png(on_screen,
                                 (folder / (std::string(box.name) + "_x11.png")).c_str());
      // Read back from the PNG because SaveScreenshot gives a file, while the comparison needs a
      // cairo surface.
      cairo_surface_t* off_screen = cairo_image_surface_create_from_png(drawn.c_str());
      EXPECT_EQ(testing_support::CountDifferentPixels(on_screen, off_screen), 0) << box.name;
      cairo_surface_destroy(off_screen);
      cairo_surface_destroy(on_screen);
      // Ends the modal call, so it comes last, after the grab. Closing through this button makes
      // both boxes return 8, which is checked below.
      EXPECT_EQ(d.Click("close_btn"), KitDriver::ClickResult::kClicked);
    });
    EXPECT_EQ(box.show(), 8) << box.name;
    EXPECT_TRUE(driver.failures().empty()) << box.name;
  }
  XCloseDisplay(display);
}

// Adds nothing to WindowTest; it gives the screen test a suite name of its own on the same
// fixture.
class WindowScreenTest : public WindowTest {};

// Compares what the X server reports about the main window with the expected class, place, size,
// focus and pixels, then expands the window and measures it again.
TEST_F(WindowScreenTest, TheMainWindowComesForwardWithItsClassSizeAndFocus) {
  Xvfb xvfb;
  ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  Display* display = XOpenDisplay(xvfb.display().c_str());
  ASSERT_TRUE(display);
  const auto folder = machine_.dir() / "screenshots";
  std::filesystem::create_directories(folder);
  auto window = std::make_shared<InstallWindow>();
  // Created, and given its step, before Exec, which blocks until the step calls Exit.
  KitDriver driver(/*use_display=*/true);
  // Needed before each look at the server: once after the window appears and once after it is
  // resized.
  auto settle = [&] {
    XSync(display, False);
    usleep(100000);  // the server has drawn what the kit put
    XSync(display, False);
  };
  driver.Then([&](KitDriver& d) {
    AwaitGroup(d, *window);
    settle();
    const Window x_window = testing_support::FindWindowOfClass(display, "tolvane_install");
    ASSERT_TRUE(x_window);
    XClassHint hint{};
    ASSERT_TRUE(XGetClassHint(display, x_window, &hint));
    EXPECT_STREQ(hint.res_name, "tolvane_install");
    // XGetClassHint allocates both strings and leaves them to the caller, so each is released with
    // XFree.
    XFree(hint.res_name);
    XFree(hint.res_class);
    XWindowAttributes attrs;
    ASSERT_TRUE(XGetWindowAttributes(display, x_window, &attrs));
    EXPECT_EQ(attrs.width, 664);
    EXPECT_EQ(attrs.height, 480);
    // IsViewable is stricter than mapped: the window's ancestors must be mapped as well.
    EXPECT_EQ(attrs.map_state, IsViewable);
    // Centred on the 1024 x 768 screen, and given the focus.
    EXPECT_EQ(attrs.x, (1024 - 664) / 2);
    // For the 1024 x 768 screen the sums give x = 180 and y = 144. X reports both relative to the
    // parent window.
    EXPECT_EQ(attrs.y, (768 - 480) / 2);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    EXPECT_EQ(focus, x_window);

    cairo_surface_t* on_screen = testing_support::GrabWindow(display, x_window);
    ASSERT_TRUE(on_screen);
    const std::string drawn = (folder / "main_window_offscreen.png").string();
    ASSERT_TRUE(d.TopWindow()->SaveScreenshot(drawn));
    cairo_surface_write_to_png(on_screen, (folder / "main_window_x11.png").c_str());
    cairo_surface_t* off_screen = cairo_image_surface_create_from_png(drawn.c_str());
    // No tolerance: one differing pixel fails the test.
    EXPECT_EQ(testing_support::CountDifferentPixels(on_screen, off_screen), 0);
    cairo_surface_destroy(off_screen);
    cairo_surface_destroy(on_screen);

    EXPECT_EQ(d.Click("expand_btn"), KitDriver::ClickResult::kClicked);
    settle();
    ASSERT_TRUE(XGetWindowAttributes(display, x_window, &attrs));
    // The expanded window is 100 pixels taller than the 480 measured before. The attributes are
    // fetched again because attrs is a copy taken earlier.
    EXPECT_EQ(attrs.height, 580);
    // Lets Exec return, so the checks after it can run.
    window->Exit();
  });
  window->Exec();
  EXPECT_TRUE(driver.failures().empty());
  XCloseDisplay(display);
}

}  // namespace

}  // namespace ui
