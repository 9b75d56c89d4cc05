// The message box and the feedback box, driven headless over the program's own skin.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "installer/global_config.h"
#include "platform/system.h"
#include "platform/window_kit_driver.h"
#include "report/report_context.h"
#include "report/report_params.h"
#include "support/reports.h"
#include "ui/feedback.h"
#include "ui/feedback_tip_box.h"
#include "ui/tiny_message_box.h"
#include "ui_support.h"

namespace ui {

namespace {

using platform::KitDriver;
using Click = platform::KitDriver::ClickResult;
using testing_support::TempMachine;
using testing_support::TestCollector;
using namespace ui_testing;

// A clock that moves a minute and a second on at every read, so that each pack may start.
int64_t MinuteLaterEachTime() {
  // Set once per process, then carried on from call to call. The step of 610000000 units of 100 ns
  // is 61 s, so the first read gives start + 61 s and the second start + 122 s.
  static int64_t now = DiagnosisTimeStamp();
  return now += 610000000;
}

// Fixture for both boxes. The diagnosis job is replaced by one that only notes the remote path, so
// a test can count the packs that were asked for without building one. Tests that loop over cases
// give each case its own TempMachine and a new collector_, which keeps records and event counts
// from adding up across cases.
class BoxTest : public ::testing::Test {
 protected:
  BoxTest() : machine_(QuietFacts()), collector_(std::make_unique<TestCollector>()) {
    base::ProductPaths::Instance().Init(L"Tolvane");
    param::InitParams();
    UseProgramSkin();
    group_.xj_number = "123456789";
    group_.xj_group_link = "https://qun.messenger.quorvel.example/join?k=fetched";
    SetDiagnosisJob([this](const std::wstring&, const std::string& remote) {
      std::lock_guard lock(mu_);
      diagnoses_.push_back(remote);
    });
  }
  // The hooks are global and outlive the fixture, and the job captures this, so one left installed
  // would write to destroyed members.
  ~BoxTest() override {
    SetDiagnosisJob(nullptr);
    SetDiagnosisClock(nullptr);
    report::SetReportContextSource(nullptr);
  }

  // Waits for the detached diagnosis threads to have run.
  size_t Diagnoses() {
    // A fixed pause, since a test that expects no diagnosis has no event to wait for. Call this
    // only after the box has returned.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu_);
    return diagnoses_.size();
  }

  // total counts the events of all codes, not just the ones asked for. A box with three buttons
  // and one click gives 3 qv_imp, 1 qv_clck and 3 qv_imp_end, so its tests pass 7.
  std::vector<nlohmann::json> Events(const std::string& code, size_t total) {
    std::vector<nlohmann::json> out;
    for (auto& e : collector_->WaitForReports(total)) {
      if (e["code"] == code) out.push_back(e["params"]);
    }
    return out;
  }

  TempMachine machine_;
  std::unique_ptr<TestCollector> collector_;  // of the machine in use
  XJGroupCfg group_;
  // Guards diagnoses_, which the job fills from detached threads while the test reads it.
  std::mutex mu_;
  std::vector<std::string> diagnoses_;
};

TEST_F(BoxTest, EachButtonClosesTheMessageBoxWithItsCodeAndIsReported) {
  const struct {
    const char* button;
    int code;
  } cases[] = {{"confirm_btn", 1}, {"cancel_btn", 2}, {"close_btn", 8}};
  for (const auto& c : cases) {
    TempMachine machine(QuietFacts());
    // Made after the case's machine, because a collector serves the machine in use at that moment;
    // a fresh one also makes the total of 7 hold for this case alone.
    collector_ = std::make_unique<TestCollector>();
    report::SetReportContextSource([] {
      report::ReportContext context;
      context.exit_code = 2;
      // In units of 100 ns: 123450000 / 10000 is the 12345 ms expected in duration_time below.
      context.install_duration = 123450000;
      return context;
    });
    KitDriver driver;
    // The click is queued before Show, which returns only once the box has closed; queued
    // afterwards it would never run.
    driver.Then([&](KitDriver& d) { EXPECT_EQ(d.Click(c.button), Click::kClicked); });
    EXPECT_EQ(TinyMessageBox::Show(0, "quit_install_card", "installing_card", L"退出安装",
                                   L"确定要退出安装澜屿匣舟程序吗？", group_, L"退出", L"取消"),
              c.code)
        << c.button;
    EXPECT_TRUE(driver.failures().empty());

    const auto starts = Events("qv_imp", 7);
    const auto clicks = Events("qv_clck", 7);
    const auto ends = Events("qv_imp_end", 7);
    ASSERT_EQ(starts.size(), 3u) << c.button;
    ASSERT_EQ(ends.size(), 3u) << c.button;
    ASSERT_EQ(clicks.size(), 1u) << c.button;
    std::vector<std::string> elements;
    for (const auto& e : starts) {
      elements.push_back(e["element_id"]);
      EXPECT_EQ(e["card_id"], "quit_install_card");
      EXPECT_EQ(e["source_card_id"], "installing_card");
      EXPECT_EQ(e["error_code"], "2");
      EXPECT_EQ(e["page_id"], "popup_install");
    }
    // The first reports of a process reach the telemetry client in no particular order.
    std::sort(elements.begin(), elements.end());
    EXPECT_EQ(elements, (std::vector<std::string>{"cancel_btn", "close_btn", "confirm_btn"}));
    EXPECT_EQ(clicks[0]["element_id"], c.button);
    EXPECT_EQ(clicks[0]["source_card_id"], "installing_card");
    EXPECT_EQ(clicks[0]["error_code"], "2");
    // Only confirming the quit box carries the task's duration (in milliseconds).
    EXPECT_EQ(clicks[0].contains("duration_time"), c.code == 1) << c.button;
    if (c.code == 1) {
      EXPECT_EQ(clicks[0]["duration_time"], "12345");
    }
  }
}

TEST_F(BoxTest, TheMessageBoxShowsItsTextsAndHidesButtonsWithoutText) {
  // With no configured name, the title expected below has to come from a default.
  installer::GlobalConfig::Instance().display_name = "";
  // The confirm button moves from 216 to 326 when it stands alone. A confirm_left of 0 skips the
  // position check, as the button is hidden in that row.
  const struct {
    const wchar_t* confirm;
    const wchar_t* cancel;
    Click confirm_click;
    Click cancel_click;
    int confirm_left;
  } cases[] = {
      {L"退出", L"取消", Click::kClicked, Click::kClicked, 216},
      {L"确定", L"", Click::kClicked, Click::kHidden, 326},  // one button, 130 pixels in
      {L"", L"", Click::kHidden, Click::kHidden, 0},
  };
  for (const auto& c : cases) {
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      platform::WindowImplBase* box = d.TopWindow();
      EXPECT_EQ(box->GetTitle(), L"澜屿匣舟");
      EXPECT_EQ(box->GetWindowClassName(), L"tolvane_install_messagebox");
      EXPECT_EQ(box->ClientWidth(), 464);
      EXPECT_EQ(box->ClientHeight(), 220);
      EXPECT_EQ(box->FindControl("title_label")->GetText(), L"安装建议");
      EXPECT_EQ(box->FindControl("content_label")->GetText(), L"该目录位于机械硬盘D盘");
      EXPECT_EQ(box->FindControl("feedback_label")->GetText(), L"加群反馈：123456789");
      if (c.confirm_left) {
        EXPECT_EQ(box->FindControl("confirm_btn")->GetPos().left, c.confirm_left);
      }
      EXPECT_EQ(box->FindControl("confirm_btn")->GetText(), c.confirm);
      // The buttons are tried in the order cancel, confirm, close, going on only while the last
      // one was hidden. One of them has to close the box, or Show would not return.
      EXPECT_EQ(d.Click("cancel_btn"), c.cancel_click);
      if (c.cancel_click != Click::kClicked) {
        EXPECT_EQ(d.Click("confirm_btn"), c.confirm_click);
        if (c.confirm_click != Click::kClicked) {
          EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
        }
      }
    });
    const int code =
        TinyMessageBox::Show(0, "install_ssd_tip_card", "custom_install_card", L"安装建议",
                             L"该目录位于机械硬盘D盘", group_, c.confirm, c.cancel);
    // The same order gives the codes: 2 for the first row, 1 for the second and 8 for the third.
    EXPECT_EQ(code, c.cancel_click == Click::kClicked    ? 2
                    : c.confirm_click == Click::kClicked ? 1
                                                         : 8);
    EXPECT_TRUE(driver.failures().empty());
  }
  const auto boxes = Records("message_boxes.jsonl");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[1]["confirm"], "确定");
  EXPECT_EQ(boxes[1]["cancel"], "");
  EXPECT_EQ(boxes[1]["xj_number"], "123456789");
}

TEST_F(BoxTest, TheFeedbackLinkOpensTheGroupWithoutClosingAndSendsNoDiagnosis) {
  KitDriver driver;
  driver.Then([](KitDriver& d) {
    EXPECT_EQ(d.Click("feedback_label"), Click::kClicked);
    EXPECT_EQ(d.Click("feedback_icon"), Click::kClicked);
  });
  // A second step, run after the link clicks, so it shows that neither of them closed the box.
  driver.Then([](KitDriver& d) {
    EXPECT_TRUE(d.TopWindow()->IsWindowVisible());
    EXPECT_EQ(d.Click("close_btn"), Click::kClicked);
  });
  EXPECT_EQ(TinyMessageBox::Show(0, "quit_install_card", "installing_card", L"退出安装", L"?",
                                 group_, L"退出", L"取消"),
            8);
  const auto opened = Records("opened_pages.jsonl");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]["url"], group_.xj_group_link);
  EXPECT_EQ(opened[1]["url"], group_.xj_group_link);
  // The box asks nothing about a diagnosis pack, so the user has chosen none.
  EXPECT_EQ(Diagnoses(), 0u);
  EXPECT_EQ(platform::Clipboard::ReadText(), "");
  // Nine events: three buttons shown, three clicks (label, icon, close) and three ends.
  const auto clicks = Events("qv_clck", 9);
  ASSERT_EQ(clicks.size(), 3u);
  // Clicks are counted by element, not by position, so the order in which reports arrive does not
  // matter.
  std::multiset<std::string> clicked;
  for (const auto& click : clicks) clicked.insert(click["element_id"].get<std::string>());
  EXPECT_EQ(clicked.count("feedback_label"), 1u);
  EXPECT_EQ(clicked.count("feedback_icon"), 1u);
}

TEST_F(BoxTest, WithNoOneToAnswerTheBoxClosesAsItsCloseButton) {
  // No display and no driver.
  EXPECT_EQ(TinyMessageBox::Show(0, "quit_install_card", "none_card", L"下载提示",
                                 L"检测到有另一安装进程运行中。", XJGroupCfg{}, L"确认", L""),
            8);
  EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", group_), 8);
  // Both boxes write to the same record file, even when nothing could be displayed.
  EXPECT_EQ(Records("message_boxes.jsonl").size(), 2u);
}

TEST_F(BoxTest, EachFeedbackBoxButtonReturnsItsCodeAndOpensItsPage) {
  // The diagnosis option starts out ticked, so clear_diagnosis clicks it once to turn it off.
  // Joining the group or opening the forum then sends no pack, and setup says "disable". Closing
  // sends none whatever the option says.
  const struct {
    bool clear_diagnosis;
    const char* button;
    int code;
    const char* opened;  // prefix of the page opened, "" for none
    size_t diagnoses;
    const char* setup;
  } cases[] = {
      {false, "joinxj_btn", 1, "https://qun.messenger.quorvel.example/join?k=fetched", 1, "enable"},
      {true, "joinxj_btn", 1, "https://qun.messenger.quorvel.example/join?k=fetched", 0, "disable"},
      {false, "forum_btn", 2, "https://feedback.tolvane.quorvel.example/product/650103?", 1,
       "enable"},
      {true, "forum_btn", 2, "https://feedback.tolvane.quorvel.example/product/650103?", 0,
       "disable"},
      {false, "close_btn", 8, "", 0, ""},
  };
  // Two rows expect a pack of their own; on the real clock the second would fall within the
  // throttle's minute and start none.
  SetDiagnosisClock(&MinuteLaterEachTime);
  for (const auto& c : cases) {
    TempMachine machine(QuietFacts());
    collector_ = std::make_unique<TestCollector>();
    {
      std::lock_guard lock(mu_);
      diagnoses_.clear();
    }
    platform::Clipboard clipboard;
    // A known text, so that a later change shows that starting a diagnosis wrote to the clipboard.
    ASSERT_TRUE(clipboard.Open() && clipboard.SetText("before"));
    clipboard.Close();
    KitDriver driver;
    driver.Then([&](KitDriver& d) {
      EXPECT_EQ(d.TopWindow()->FindControl("content_label")->GetText(),
                L"若您在使用过程中遇到问题，请加入官方XJ群：123456789，工作人员将会为您解决问题。");
      if (c.clear_diagnosis) {
        EXPECT_EQ(d.Click("diagnosis_option"), Click::kClicked);
      }
      EXPECT_EQ(d.Click(c.button), Click::kClicked);
    });
    EXPECT_EQ(FeedbackTipBox::Show(0, "installing_card", group_), c.code) << c.button;
    const auto opened = Records("opened_pages.jsonl");
    // *c.opened is the first character of the prefix, which is zero for "" and so means no page.
    ASSERT_EQ(opened.size(), *c.opened ? 1u : 0u) << c.button;
    if (*c.opened) {
      EXPECT_EQ(opened[0]["url"].get<std::string>().rfind(c.opened, 0), 0u) << opened[0]["url"];
    }
    EXPECT_EQ(Diagnoses(), c.diagnoses) << c.button;
    EXPECT_EQ(platform::Clipboard::ReadText() == "before", c.diagnoses == 0) << c.button;
    const auto clicks = Events("qv_clck", 7);
    ASSERT_EQ(clicks.size(), 1u) << c.button;
    EXPECT_EQ(clicks[0]["card_id"], "install_feedback_tip_card");
    EXPECT_EQ(clicks[0]["element_id"], c.button);
    // value() gives "" where the member is absent, so the close button's row matches a click
    // without setup.
    EXPECT_EQ(clicks[0].value("setup", ""), c.setup) << c.button;
    const auto starts = Events("qv_imp", 7);
    ASSERT_EQ(starts.size(), 3u);
    std::set<std::string> shown;
    for (const auto& start : starts) shown.insert(start["element_id"].get<std::string>());
    EXPECT_TRUE(shown.count("joinxj_btn") && shown.count("forum_btn"));
  }
}

}  // namespace

}  // namespace ui
