/*
 * Runs one modal box per call of Show, which owns the box and blocks until it is closed. Creating
 * the window binds the controls through InitWindow; Show then fills in the texts, records the box
 * and enters the modal loop. Notify turns a click on a button into the close code that Show
 * returns. The exposure report opened in Show is closed by the destructor.
 */
#include "ui/tiny_message_box.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "installer/global_config.h"
#include "platform/record_file.h"
#include "platform/system.h"
#include "report/ui_report_events.h"
#include "ui/feedback.h"

namespace ui {

namespace {

constexpr uint32_t kBoxStyle = 0x96C80000;  // popup, visible, clip siblings and children, caption
constexpr uint32_t kBoxExStyle = 0x100;     // window edge

void RecordBox(const std::string& box_card, const std::string& source_card,
               const std::wstring& title, const std::wstring& content, const XJGroupCfg& group,
               const std::wstring& confirm, const std::wstring& cancel) {
  const nlohmann::json record = {
      {"box_card", box_card},
      {"source_card", source_card},
      {"title", base::WideToUtf8(title)},
      {"content", base::WideToUtf8(content)},
      {"confirm", base::WideToUtf8(confirm)},
      {"cancel", base::WideToUtf8(cancel)},
      {"xj_number", group.xj_number},
      {"xj_group_link", group.xj_group_link},
      {"pid", platform::CurrentProcessId()},
  };
  // An indent of -1 keeps the record on one line, as a file of JSON lines needs. The replace
  // handler substitutes invalid UTF-8, where the default would throw and keep the box from being
  // shown.
  platform::AppendRecordLine("message_boxes.jsonl",
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

std::wstring ProductTitle() {
  const std::string& name = installer::GlobalConfig::Instance().display_name;
  return name.empty() ? L"澜屿匣舟" : base::Utf8ToWide(name);
}

// A text without "{}" comes back unchanged, and braces inside `value` are not expanded: "a{}b"
// with "7" gives "a7b". Unlike fmt::format, stray braces in a layout text cannot throw.
std::wstring FillTemplate(const std::wstring& text, const std::wstring& value) {
  const size_t at = text.find(L"{}");
  if (at == std::wstring::npos) return text;
  return text.substr(0, at) + value + text.substr(at + 2);
}

TinyMessageBox::TinyMessageBox(std::string box_card, std::string source_card)
    : box_card_(std::move(box_card)), source_card_(std::move(source_card)) {}

// Runs however Show is left, by return or by exception, so each reported opening gets its end.
TinyMessageBox::~TinyMessageBox() { report::ReportBoxExposure(false, box_card_, source_card_); }

int TinyMessageBox::Show(platform::WindowHandle parent, const std::string& box_card,
                         const std::string& source_card, const std::wstring& title,
                         const std::wstring& content, const XJGroupCfg& group,
                         const std::wstring& confirm, const std::wstring& cancel) {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<TinyMessageBox> box(new TinyMessageBox(box_card, source_card));
  report::ReportBoxExposure(true, box_card, source_card);
  box->Create(parent, ProductTitle(), kBoxStyle, kBoxExStyle);
  box->title_label_->SetText(title);
  box->content_label_->SetText(content);
  if (!confirm.empty()) {
    box->confirm_btn_->SetText(confirm);
  } else {
    box->confirm_btn_->SetVisible(false);
  }
  if (!cancel.empty()) {
    box->cancel_btn_->SetText(cancel);
  } else {
    // With both texts empty, both buttons are hidden and the close button is what remains to end
    // the box.
    box->cancel_btn_->SetVisible(false);
    box->confirm_btn_->SetPadding({130, 0, 0, 0});
  }
  box->group_ = group;
  // InitWindow filled the label while group_ was still empty; this second pass puts in the real
  // number.
  box->UpdateFeedbackLabel();
  box->CenterWindow();
  // Recorded before the modal loop, so the line is there while the box is still open.
  RecordBox(box_card, source_card, title, content, group, confirm, cancel);
  return box->ShowModal();
}

void TinyMessageBox::InitWindow() {
  SetIcon(101);
  using platform::KindCheck;
  close_btn_ = FindControl("close_btn", KindCheck::kButton);
  confirm_btn_ = FindControl("confirm_btn", KindCheck::kButton);
  cancel_btn_ = FindControl("cancel_btn", KindCheck::kButton);
  title_label_ = FindControl("title_label", KindCheck::kLabel);
  content_label_ = FindControl("content_label", KindCheck::kLabel);
  feedback_icon_ = FindControl("feedback_icon", KindCheck::kButton);
  feedback_label_ = FindControl("feedback_label", KindCheck::kButton);
  // Must be saved before the first fill, which replaces the "{}" in the label; read later, the
  // template would have no place left for the number.
  feedback_template_ = feedback_label_->GetText();
  UpdateFeedbackLabel();
}

void TinyMessageBox::UpdateFeedbackLabel() {
  feedback_label_->SetText(FillTemplate(feedback_template_, base::Utf8ToWide(group_.xj_number)));
}

// Members are still used after Close, which relies on the box living until ShowModal has returned
// to Show. Disabling the button afterwards keeps a repeated click from being reported twice. The
// feedback controls leave the box open.
void TinyMessageBox::Notify(platform::Notification& n) {
  if (n.type != "click") return;
  base::ReportParams params;
  if (n.sender == close_btn_) {
    Close(kClose);
    report::ReportBoxClick(box_card_, source_card_, "close_btn", params);
    close_btn_->SetEnabled(false);
  } else if (n.sender == confirm_btn_) {
    Close(kConfirm);
    report::ReportBoxClick(box_card_, source_card_, "confirm_btn", params);
    confirm_btn_->SetEnabled(false);
  } else if (n.sender == cancel_btn_) {
    Close(kCancel);
    report::ReportBoxClick(box_card_, source_card_, "cancel_btn", params);
    cancel_btn_->SetEnabled(false);
  } else if (n.sender == feedback_icon_ || n.sender == feedback_label_) {
    // The box offers no choice about a diagnosis pack, so none is sent from here.
    JoinXJGroup(group_.xj_group_link, false);
    // The sender's name tells the icon from the label in the report, as both share this branch.
    report::ReportBoxClick(box_card_, source_card_, n.sender->name(), params);
  }
}

}  // namespace ui
