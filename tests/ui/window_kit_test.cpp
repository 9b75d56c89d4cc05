/*
 * Exercises the window kit itself, without the program's windows: finding controls, layout values,
 * clicks, timers, closing, posted messages and nested loops. Most tests create a TestWindow over
 * the small layout below, queue steps on a KitDriver and enter ShowModal, which runs the steps and
 * returns the code the window was closed with. The window notes what it hears in notes and closes,
 * and the tests compare these once the loop is over. A layout that cannot be loaded ends the
 * process, so that case runs in a child.
 */
#include "platform/window_kit.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "platform/window_kit_driver.h"
#include "support/run_process.h"
#include "ui/tiny_message_box.h"
#include "ui_support.h"

namespace ui {

namespace {

using platform::KindCheck;
using platform::KitDriver;
using Click = platform::KitDriver::ClickResult;
using testing_support::TempMachine;
using namespace ui_testing;

// A window of the test's own: two rows, a floating button over another one, a hidden card.
constexpr const char* kLayout = R"(<?xml version="1.0" encoding="utf-8"?>
<Window size="300,200" caption="0,0,0,20">
  <Font id="0" name="微软雅黑" size="16px"/>
  <Font id="1" name="微软雅黑" size="16"/>
  <VerticalLayout name="root">
    <HorizontalLayout name="row" height="40">
      <Button name="under" width="100" height="40" text="under"/>
      <Button name="over" float="true" pos="0,0,100,40"/>
      <Button name="disabled" width="60" height="40" enabled="false" padding="10,0"/>
      <Option name="toggle" width="20" height="20" padding="10,10"/>
    </HorizontalLayout>
    <HorizontalLayout name="texts" height="30">
      <Label name="px" font="0" autocalcwidth="true" text="澜屿匣舟"/>
      <Label name="bare" font="1" autocalcwidth="true" text="澜屿匣舟"/>
      <Label name="hash" width="10" textcolor="#ff102030"/>
      <Label name="hex" width="10" textcolor="0xff102030"/>
      <Label name="plain" width="10" textcolor="ff102030"/>
    </HorizontalLayout>
    <VerticalLayout name="card" visible="false">
      <Button name="inside" height="30" text="inside"/>
      <Progress name="bar" height="6" min="0" max="100" value="10"/>
    </VerticalLayout>
    <Button name="open_box" height="40" text="open"/>
  </VerticalLayout>
</Window>)";

// The kit is given a bare pointer and size, so skin_ has to live as long as the kit may read it.
class WindowKitTest : public ::testing::Test {
 protected:
  WindowKitTest() : machine_(QuietFacts()), skin_(MakeZip({{"test.xml", kLayout}})) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    platform::WindowKit::SetResourceZip(skin_.data(), skin_.size());
  }
  // The body runs before the members are destroyed, so the kit lets go of the zip while skin_
  // still exists. It also takes back the program's skin where a test has switched to it.
  ~WindowKitTest() override { platform::WindowKit::SetResourceZip(nullptr, 0); }

  TempMachine machine_;
  std::string skin_;
};

// A control passes the check for its own kind and for the kinds it builds on: an option is also a
// button, and buttons and progress bars are also labels. The reverse fails, as does asking a
// container for a label. The card is found although it is hidden.
TEST_F(WindowKitTest, LookUpChecksTheKindAsTheKitsFamilyNests) {
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  const struct {
    const char* name;
    KindCheck kind;
    bool found;
  } cases[] = {
      {"under", KindCheck::kButton, true},  {"under", KindCheck::kLabel, true},
      {"under", KindCheck::kOption, false}, {"toggle", KindCheck::kButton, true},
      {"toggle", KindCheck::kOption, true}, {"px", KindCheck::kButton, false},
      {"px", KindCheck::kLabel, true},      {"bar", KindCheck::kProgress, true},
      {"bar", KindCheck::kLabel, true},     {"card", KindCheck::kContainer, true},
      {"card", KindCheck::kLabel, false},   {"nothing", KindCheck::kLabel, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(window.FindControl(c.name, c.kind) != nullptr, c.found) << c.name;
  }
}

TEST_F(WindowKitTest, LayoutValuesReachTheControls) {
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  EXPECT_EQ(window.ClientWidth(), 300);
  EXPECT_EQ(window.ClientHeight(), 200);
  for (const char* name : {"hash", "hex", "plain"}) {
    EXPECT_EQ(window.FindControl(name)->GetTextColor(), 0xff102030u) << name;
  }
  // The result is not used. The call is made for its effect on the window, because the positions
  // are read next and no modal loop has run.
  window.HitTest(0, 0);
  // Sizes with and without "px" are the same, and the CJK face draws full-width glyphs.
  EXPECT_EQ(window.FindControl("px")->GetPos().width(), 64);
  // Four full-width glyphs at size 16 make 4 * 16 = 64.
  EXPECT_EQ(window.FindControl("bare")->GetPos().width(), 64);
  // A progress value outside its range, or the one it has, changes nothing.
  platform::Control* bar = window.FindControl("bar");
  // The range is 0 to 100 with both ends included. Values outside it are dropped, not clamped:
  // after 101 and -1 the bar still has its 10 from the layout, while 100 is accepted.
  bar->SetValue(101);
  bar->SetValue(-1);
  EXPECT_EQ(bar->GetValue(), 10);
  bar->SetValue(100);
  EXPECT_EQ(bar->GetValue(), 100);
}

// Tries one control for each outcome a click can have. The four refused clicks must leave no note
// at all, so the notes hold only what the floating button and the option sent.
TEST_F(WindowKitTest, OnlyAShownUncoveredEnabledControlCanBeClicked) {
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  KitDriver driver;
  std::vector<std::pair<std::string, Click>> results;
  driver.Then([&](KitDriver& d) {
    for (const char* name : {"under", "over", "disabled", "inside", "nothing", "toggle"}) {
      results.emplace_back(name, d.Click(name));
    }
    window.Close(0);
  });
  EXPECT_EQ(window.ShowModal(), 0);
  const std::vector<std::pair<std::string, Click>> expected = {
      {"under", Click::kCovered},         {"over", Click::kClicked},
      {"disabled", Click::kDisabled},     {"inside", Click::kHidden},
      {"nothing", Click::kNoSuchControl}, {"toggle", Click::kClicked}};
  EXPECT_EQ(results, expected);
  // The option hears its click first, then changes state.
  EXPECT_EQ(window.notes,
            (std::vector<std::string>{"click:over:0", "click:toggle:0", "selectchanged:toggle:0"}));
  EXPECT_TRUE(window.FindControl("toggle")->IsSelected());
  EXPECT_TRUE(driver.failures().empty());
}

// Two timers run side by side, one every 2000 ms and one every 5000 ms on a control that is not
// shown. The counts are taken at 1999, 2000, 10000 and 15000 ms.
TEST_F(WindowKitTest, TimersFollowTheVirtualClockAndTickOnHiddenControls) {
  KitDriver driver;  // before the timers start, so that they follow its clock
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  platform::Control* hidden = window.FindControl("inside");
  ASSERT_FALSE(hidden->IsShown());
  ASSERT_TRUE(hidden->SetTimer(101010, 5000));
  ASSERT_TRUE(window.FindControl("under")->SetTimer(1, 2000));
  std::vector<size_t> ticks;
  driver.Then([&](KitDriver& d) {
    d.AdvanceClock(std::chrono::milliseconds(1999));
    ticks.push_back(window.notes.size());
    d.AdvanceClock(std::chrono::milliseconds(1));
    ticks.push_back(window.notes.size());
    d.AdvanceClock(std::chrono::milliseconds(8000));  // to 10000
    ticks.push_back(window.notes.size());
    // Killed at 10000, the timer misses its next tick at 15000. The clock stops exactly there, and
    // a tick due at the end of an advance still counts, so without this line the last count would
    // be 10 instead of 9.
    hidden->KillTimer(101010);
    d.AdvanceClock(std::chrono::milliseconds(5000));
    ticks.push_back(window.notes.size());
    window.Close(0);
  });
  window.ShowModal();
  EXPECT_EQ(ticks, (std::vector<size_t>{0, 1, 7, 9}));
  // In order of their due times; the hidden control's ticks too.
  // 2000, 4000, 5000, 6000, 8000, 10000 (the first started first), 10000, 12000, 14000.
  ASSERT_EQ(window.notes.size(), 9u);
  EXPECT_EQ(window.notes[1], "timer:under:1");
  EXPECT_EQ(window.notes[2], "timer:inside:101010");
  EXPECT_EQ(window.notes[5], "timer:inside:101010");
  EXPECT_EQ(window.notes[6], "timer:under:1");
}

// The first close is refused by the hook and the second goes through, so the hook sees 5 and 7 but
// ShowModal returns only 7.
TEST_F(WindowKitTest, CloseIsPostedAndTheCloseHookMayKeepTheWindow) {
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  window.refuse_close = 1;
  KitDriver driver;
  bool visible_after_close = false;
  driver.Then([&](KitDriver&) {
    window.Close(5);
    // Still true even though Close has been called: the request waits in the queue until this step
    // returns.
    visible_after_close = window.IsWindowVisible();
  });
  driver.Then([&](KitDriver&) { window.Close(7); });
  EXPECT_EQ(window.ShowModal(), 7);
  EXPECT_TRUE(visible_after_close);
  EXPECT_EQ(window.closes, (std::vector<int>{5, 7}));
  EXPECT_FALSE(window.IsWindowVisible());
}

// Follows the ownership of a payload through weak pointers. The message is the only owner once it
// is posted, so the weak pointer expires as soon as the message is gone.
TEST_F(WindowKitTest, PostedMessagesOwnTheirPayload) {
  auto payload = std::make_shared<int>(42);
  std::weak_ptr<int> watch = payload;
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  std::thread::id handled_on;
  int seen = 0;
  window.on_message = [&](platform::WindowMessage& m) {
    handled_on = std::this_thread::get_id();
    // The any_cast makes a temporary copy that is gone at the end of the statement. Keeping it in
    // a variable outside the handler would hold the payload alive and fail the check below.
    seen = *std::any_cast<std::shared_ptr<int>>(m.payload);
    window.Close(0);
  };
  std::thread poster([&, handle = window.GetHWND()] {
    // Moving out of the captured payload empties the test's own pointer, which would otherwise
    // count as a second owner.
    platform::WindowMessage m{platform::WM_USER + 16, 0, 0, std::move(payload)};
    EXPECT_TRUE(platform::PostWindowMessage(handle, std::move(m)));
  });
  // Joined before the loop starts, so the message is already waiting when ShowModal begins. The
  // driver has no steps; handling the message closes the window.
  poster.join();
  KitDriver driver;
  window.ShowModal();
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
  EXPECT_TRUE(watch.expired());  // freed once handled

  // Posting to a window that is gone frees the payload at once.
  auto late = std::make_shared<int>(1);
  std::weak_ptr<int> late_watch = late;
  EXPECT_FALSE(platform::PostWindowMessage(window.GetHWND(),
                                           {platform::WM_USER + 16, 0, 0, std::move(late)}));
  EXPECT_TRUE(late_watch.expired());
}

// The driver has no steps, no timer runs and nobody posts, so the loop could wait for ever. After
// the grace time it gives up, returns kLoopStalled and leaves a failure that names the window by
// its class name.
TEST_F(WindowKitTest, ALoopThatWaitsOnNothingFailsInsteadOfHanging) {
  TestWindow window(L"test.xml");
  window.Create(0, L"t", 0, 0);
  KitDriver driver;
  driver.set_stall_grace(std::chrono::milliseconds(50));
  EXPECT_EQ(window.ShowModal(), platform::kLoopStalled);
  ASSERT_EQ(driver.failures().size(), 1u);
  EXPECT_EQ(driver.failures()[0], "the modal loop of test_window waits on nothing");
}

// The steps cross two modal loops: the first clicks in the parent, the second runs while the box
// is up, and the third is back in the parent after the box has been answered.
TEST_F(WindowKitTest, ANestedBoxIsAnsweredAndBlocksItsParentMeanwhile) {
  ui_testing::UseProgramSkin();
  // The program's skin holds the box; the test window's own layout is added beside it.
  TestWindow window(L"tolvan_install_messagebox.xml");
  window.Create(0, L"t", 0, 0);
  int box_code = 0;
  // Show returns only when the box has been answered, so box_code is set after the second step and
  // the parent's click handler stays on the stack until then.
  window.on_notify = [&](platform::Notification& n) {
    if (n.type == "click" && n.sender->name() == "feedback_label") {
      box_code =
          TinyMessageBox::Show(window.GetHWND(), "install_ssd_tip_card", "custom_install_card",
                               L"安装建议", L"内容", XJGroupCfg{}, L"确定", L"");
    }
  };
  KitDriver driver;
  bool parent_blocked = false;
  platform::WindowImplBase* top_in_box = nullptr;
  driver.Then([](KitDriver& d) { EXPECT_EQ(d.Click("feedback_label"), Click::kClicked); });
  driver.Then([&](KitDriver& d) {
    top_in_box = d.TopWindow();
    parent_blocked = !window.IsEnabledForInput();
    // Both windows can have a button of this name. The click goes to the top one, as the box's
    // return value confirms.
    EXPECT_EQ(d.Click("confirm_btn"), Click::kClicked);
  });
  driver.Then([&](KitDriver& d) {
    EXPECT_EQ(d.TopWindow(), &window);
    window.Close(3);
  });
  EXPECT_EQ(window.ShowModal(), 3);
  EXPECT_EQ(box_code, TinyMessageBox::kConfirm);
  // The box no longer exists here, so the pointer is only compared, not followed.
  EXPECT_NE(top_in_box, &window);
  EXPECT_TRUE(parent_blocked);
  EXPECT_TRUE(window.IsEnabledForInput());
  EXPECT_TRUE(driver.failures().empty());
}

// The kit ends the process with 1 when the layout is missing, hence the child. Its message box is
// only recorded, and the parent reads that record from the shared temporary machine.
TEST(WindowKitFailureTest, ALayoutThatCannotBeLoadedShowsTheKitsBoxAndEndsWith1) {
  TempMachine machine(QuietFacts());
  const auto result = testing_support::RunProcess({KIT_CHILD, "tolvan_install_ui.xml"});
  EXPECT_EQ(result.exit_code, 1);
  const auto boxes = Records("message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]["title"], "Duilib");
  EXPECT_EQ(boxes[0]["content"], "加载资源文件失败：tolvan_install_ui.xml");
}

}  // namespace

}  // namespace ui
