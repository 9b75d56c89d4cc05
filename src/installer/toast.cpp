#include "installer/toast.h"

#include <fmt/xchar.h>

#include <nlohmann/json.hpp>

#include "base/logger.h"
#include "base/text.h"
#include "platform/record_file.h"

namespace installer {

void ShowToast(const std::wstring& title, const std::wstring& body) {
  // The application name and its user model id are the same text.
  const std::wstring identity = fmt::format(L"{}安装器", L"澜屿匣舟");
  const nlohmann::json toast = {{"app_id", base::WideToUtf8(identity)},
                                {"title", base::WideToUtf8(title)},
                                {"body", base::WideToUtf8(body)}};
  if (!platform::AppendRecordLine("toasts.jsonl", toast.dump())) TLOG("showToast fail");
}

}  // namespace installer
