#include "ui/startup_hooks.h"

#include "ui/exception_handler.h"
#include "ui/tiny_message_box.h"
#include "ui/window_kit.h"

namespace ui {

installer::StartupHooks WindowStartupHooks() {
  installer::StartupHooks hooks;
  hooks.install_exception_handler = &InstallExceptionHandler;
  hooks.prepare_window_kit = [](const std::wstring& folder, const void* skin, size_t size) {
    WindowKit::SetResourcePath(folder);
    WindowKit::SetResourceZip(skin, size);
  };
  hooks.show_message_box = [](const std::string& box_card, const std::string& source_card,
                              const std::wstring& title, const std::wstring& content,
                              const std::wstring& confirm, const std::wstring& cancel) {
    return TinyMessageBox::Show(nullptr, box_card, source_card, title, content, XJGroupCfg{},
                                confirm, cancel);
  };
  // Headless windows are never top-level windows another process could find.
  hooks.show_window_of_class = [](const std::wstring&) { return false; };
  return hooks;
}

}  // namespace ui
