// What the window tests share: a machine whose pages open nowhere, the program's own skin handed
// to the kit, skins of the test's own, and readers of the records the windows leave.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/product_paths.h"
#include "platform/record_file.h"
#include "platform/resources.h"
#include "platform/window_kit.h"
#include "support/temp_machine.h"

namespace ui_testing {

// The default machine, with no desktop opener: a page "opened" is only recorded.
inline nlohmann::json QuietFacts() {
  nlohmann::json facts = testing_support::TempMachine::DefaultFacts();
  facts["desktop_opener"] = "";
  return facts;
}

// Hands the skin embedded in the test binary (ZIPRES/102, as in the program) to the kit.
inline void UseProgramSkin() {
  uint32_t error = 0;
  const platform::ResourceHandle skin = platform::FindResource(102, L"ZIPRES", &error);
  platform::WindowKit::SetResourceZip(platform::LoadResource(skin), platform::SizeofResource(skin));
}

// A zip of the given members, for skins of a test's own.
inline std::string MakeZip(const std::map<std::string, std::string>& members) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& [name, bytes] : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
    archive_write_header(a, entry);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A test window over any layout file of the current skin.
class TestWindow : public platform::WindowImplBase {
 public:
  explicit TestWindow(std::wstring skin_file) : skin_file_(std::move(skin_file)) {}
  std::wstring GetWindowClassName() const override { return L"test_window"; }
  std::wstring GetSkinFile() override { return skin_file_; }
  void Notify(platform::Notification& n) override {
    notes.push_back(n.type + ":" + (n.sender ? n.sender->name() : "") + ":" +
                    std::to_string(n.wparam));
    if (on_notify) on_notify(n);
  }
  void OnClose(uintptr_t code, bool& handled) override {
    closes.push_back(static_cast<int>(code));
    handled = refuse_close > 0;
    if (refuse_close > 0) --refuse_close;
  }
  intptr_t HandleCustomMessage(platform::WindowMessage& message, bool& handled) override {
    if (on_message) on_message(message);
    handled = true;
    return 0;
  }

  std::vector<std::string> notes;
  std::vector<int> closes;
  int refuse_close = 0;
  std::function<void(platform::Notification&)> on_notify;
  std::function<void(platform::WindowMessage&)> on_message;

 private:
  std::wstring skin_file_;
};

inline std::vector<nlohmann::json> Records(const std::string& file) {
  std::vector<nlohmann::json> out;
  for (const auto& line : platform::ReadRecordLines(file))
    out.push_back(nlohmann::json::parse(line));
  return out;
}

// The program log from byte `from` on, once that part holds `needle` (or after 10 seconds,
// whatever it holds).
inline std::string WaitForLog(const std::string& needle, size_t from = 0) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string log;
  while ((log = testing_support::ReadFile(base::Logger::Instance().native_path()))
                 .find(needle, from) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return log.size() > from ? log.substr(from) : "";
}

}  // namespace ui_testing
