/*
 * Shows a modal box with two ways to reach support and turns a click into a close code, an action
 * and a report. Show drives it all: it creates the window, fills in the group number, records the
 * box in a file and waits in ShowModal. The controls are looked up in InitWindow, so nothing may
 * use them before Create.
 */
#include "ui/feedback_tip_box.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/record_file.h"
#include "platform/system.h"
#include "report/ui_report_events.h"
#include "ui/feedback.h"
#include "ui/tiny_message_box.h"

namespace ui {

FeedbackTipBox::FeedbackTipBox(std::string source_card) : source_card_(std::move(source_card)) {}

// Pairs with the exposure report in Show, on each way out of it, since the unique_ptr there
// destroys the box.
FeedbackTipBox::~FeedbackTipBox() { report::ReportBoxExposure(false, kCard, source_card_); }

int FeedbackTipBox::Show(platform::WindowHandle parent, const std::string& source_card,
                         const XJGroupCfg& group) {
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<FeedbackTipBox> box(new FeedbackTipBox(source_card));
  report::ReportBoxExposure(true, kCard, source_card);
  box->Create(parent, ProductTitle(), 0x96C80000, 0x100);
  // The group must be set before UpdateContent, which puts its number into the label.
  box->group_ = group;
  box->UpdateContent();
  box->CenterWindow();
  // Built after UpdateContent, so the record holds the text the user sees.
  const nlohmann::json record = {{"box_card", kCard},
                                 {"source_card", source_card},
                                 {"content", base::WideToUtf8(box->content_label_->GetText())},
                                 {"xj_number", group.xj_number},
                                 {"xj_group_link", group.xj_group_link},
                                 {"pid", platform::CurrentProcessId()}};
  // An indent of -1 keeps the record on one line, and the replace handler swaps invalid UTF-8 for
  // a substitute character where dump would otherwise throw.
  platform::AppendRecordLine("message_boxes.jsonl",
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return box->ShowModal();
}

void FeedbackTipBox::InitWindow() {
  SetIcon(101);
  using platform::KindCheck;
  close_btn_ = FindControl("close_btn", KindCheck::kButton);
  joinxj_btn_ = FindControl("joinxj_btn", KindCheck::kButton);
  forum_btn_ = FindControl("forum_btn", KindCheck::kButton);
  diagnosis_option_ = FindControl("diagnosis_option", KindCheck::kOption);
  content_label_ = FindControl("content_label", KindCheck::kLabel);
  // The template is saved before the label is overwritten, so UpdateContent can fill it again with
  // another number.
  content_template_ = content_label_->GetText();
}

void FeedbackTipBox::UpdateContent() {
  content_label_->SetText(FillTemplate(content_template_, base::Utf8ToWide(group_.xj_number)));
}

base::ReportParams FeedbackTipBox::SetupParams() const {
  return {{"setup", diagnosis_option_->IsSelected() ? "enable" : "disable"}};
}

// The box is still read after Close, for the link, the option and the report. That works because
// Show owns it until ShowModal returns.
void FeedbackTipBox::OnJoinGroup() {
  Close(kJoinGroup);
  JoinXJGroup(group_.xj_group_link, diagnosis_option_->IsSelected());
  base::ReportParams params = SetupParams();
  report::ReportBoxClick(kCard, source_card_, "joinxj_btn", params);
}

void FeedbackTipBox::OnForum() {
  Close(kForum);
  OpenFeedbackPage(diagnosis_option_->IsSelected());
  base::ReportParams params = SetupParams();
  report::ReportBoxClick(kCard, source_card_, "forum_btn", params);
}

void FeedbackTipBox::Notify(platform::Notification& n) {
  if (n.type != "click") return;
  if (n.sender == close_btn_) {
    Close(kClose);
    base::ReportParams params;
    report::ReportBoxClick(kCard, source_card_, "close_btn", params);
  } else if (n.sender == joinxj_btn_) {
    OnJoinGroup();
  } else if (n.sender == forum_btn_) {
    OnForum();
  }
}

}  // namespace ui
