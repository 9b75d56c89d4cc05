#include "ui/tiny_message_box.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/record_file.h"
#include "platform/system.h"

namespace ui {

int TinyMessageBox::Show(void*, const std::string& box_card, const std::string& source_card,
                         const std::wstring& title, const std::wstring& content,
                         const XJGroupCfg& group, const std::wstring& confirm,
                         const std::wstring& cancel) {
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
  platform::AppendRecordLine("message_boxes.jsonl",
                             record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return kClose;
}

}  // namespace ui
