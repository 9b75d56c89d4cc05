// TinyMessageBox: the program's own small modal box, drawn from tolvan_install_messagebox.xml: a
// title, a text, up to two buttons and the support-group feedback link. It reports its exposure
// and every click under its own card, and returns how it was closed.
//
// Each box shown is also recorded as one JSON line in <root>/message_boxes.jsonl
//   {"box_card":...,"source_card":...,"title":...,"content":...,"confirm":...,"cancel":...,
//    "xj_number":...,"xj_group_link":...,"pid":...}
// Without a display and without a driver no one can answer the box: it then closes at once as
// its close button would (8), without a click report.
//
// UI thread only.
#pragma once

#include <string>

#include "platform/window_kit.h"
#include "ui/xj_group_cfg.h"

namespace ui {

class TinyMessageBox : public platform::WindowImplBase {
 public:
  static constexpr int kConfirm = 1;
  static constexpr int kCancel = 2;
  static constexpr int kClose = 8;

  // Shows the box modal to `parent` (0: a top-level box of its own) and returns its close code.
  // An empty button text hides that button; with no cancel text the confirm button moves to the
  // middle.
  static int Show(platform::WindowHandle parent, const std::string& box_card,
                  const std::string& source_card, const std::wstring& title,
                  const std::wstring& content, const XJGroupCfg& group, const std::wstring& confirm,
                  const std::wstring& cancel);

  ~TinyMessageBox() override;

  std::wstring GetWindowClassName() const override { return L"tolvane_install_messagebox"; }
  void InitWindow() override;
  std::wstring GetSkinFile() override { return L"tolvan_install_messagebox.xml"; }
  void Notify(platform::Notification& notification) override;
  std::optional<int> UnattendedCloseCode() const override { return kClose; }

 private:
  TinyMessageBox(std::string box_card, std::string source_card);
  void UpdateFeedbackLabel();

  platform::Control* close_btn_ = nullptr;
  platform::Control* confirm_btn_ = nullptr;
  platform::Control* cancel_btn_ = nullptr;
  platform::Control* title_label_ = nullptr;
  platform::Control* content_label_ = nullptr;
  platform::Control* feedback_icon_ = nullptr;
  platform::Control* feedback_label_ = nullptr;
  std::string box_card_;
  std::string source_card_;
  XJGroupCfg group_;
  std::wstring feedback_template_;
};

// The title of the boxes and windows: the configured display_name, else "澜屿匣舟".
std::wstring ProductTitle();

// `text` with its first "{}" replaced by `value`.
std::wstring FillTemplate(const std::wstring& text, const std::wstring& value);

}  // namespace ui
