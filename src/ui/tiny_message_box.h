// TinyMessageBox: the program's own small modal box (a title, a text, up to two buttons and the
// support-group link).
//
// The box is headless, as there is no window kit to draw it: Show records its call as one JSON
// line in <root>/message_boxes.jsonl
//   {"box_card":...,"source_card":...,"title":...,"content":...,"confirm":...,"cancel":...,
//    "xj_number":...,"xj_group_link":...,"pid":...}
// and returns at once as if the box's own close button had been pressed.
//
// Called on the caller's UI thread (the main thread).
#pragma once

#include <string>

#include "ui/xj_group_cfg.h"

namespace ui {

class TinyMessageBox {
 public:
  static constexpr int kConfirm = 1;
  static constexpr int kCancel = 2;
  static constexpr int kClose = 8;

  // Shows the box and returns its close code. `parent` may be null; an empty button text hides
  // that button.
  static int Show(void* parent, const std::string& box_card, const std::string& source_card,
                  const std::wstring& title, const std::wstring& content, const XJGroupCfg& group,
                  const std::wstring& confirm, const std::wstring& cancel);
};

}  // namespace ui
