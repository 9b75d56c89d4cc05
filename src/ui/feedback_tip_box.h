// FeedbackTipBox: the modal box the main window opens from its feedback link, drawn from
// tolvan_install_feedback_box.xml. It offers the support group (joinxj_btn, close code 1) and the
// feedback page (forum_btn, 2), each with or without a diagnosis pack (diagnosis_option), and
// reports its exposure and clicks as "install_feedback_tip_card". Recorded in
// <root>/message_boxes.jsonl like the message box; unattended it closes with 8 at once.
//
// UI thread only.
#pragma once

#include <string>

#include "base/report_sink.h"
#include "platform/window_kit.h"
#include "ui/xj_group_cfg.h"

namespace ui {

class FeedbackTipBox : public platform::WindowImplBase {
 public:
  static constexpr int kJoinGroup = 1;
  static constexpr int kForum = 2;
  static constexpr int kClose = 8;
  static constexpr const char* kCard = "install_feedback_tip_card";

  // Shows the box modal to `parent` and returns its close code.
  static int Show(platform::WindowHandle parent, const std::string& source_card,
                  const XJGroupCfg& group);

  ~FeedbackTipBox() override;

  std::wstring GetWindowClassName() const override { return L"tolvane_install_feedback_box"; }
  void InitWindow() override;
  std::wstring GetSkinFile() override { return L"tolvan_install_feedback_box.xml"; }
  void Notify(platform::Notification& notification) override;
  std::optional<int> UnattendedCloseCode() const override { return kClose; }

 private:
  explicit FeedbackTipBox(std::string source_card);
  void UpdateContent();
  void OnJoinGroup();
  void OnForum();
  base::ReportParams SetupParams() const;

  platform::Control* close_btn_ = nullptr;
  platform::Control* joinxj_btn_ = nullptr;
  platform::Control* forum_btn_ = nullptr;
  platform::Control* diagnosis_option_ = nullptr;
  platform::Control* content_label_ = nullptr;
  XJGroupCfg group_;
  std::wstring content_template_;
  std::string source_card_;
};

}  // namespace ui
