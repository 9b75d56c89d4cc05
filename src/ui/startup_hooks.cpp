/*
 * Fills the table of callbacks through which the installer's start-up reaches the windows, so that
 * code needs no window types of its own.
 */
#include "ui/startup_hooks.h"

#include "platform/window_kit.h"
#include "ui/exception_handler.h"
#include "ui/tiny_message_box.h"

namespace ui {

installer::StartupHooks WindowStartupHooks() {
  installer::StartupHooks hooks;
  hooks.install_exception_handler = &InstallExceptionHandler;
  hooks.prepare_window_kit = [](const std::wstring& folder, const void* skin, size_t size) {
    platform::WindowKit::SetInstance(nullptr);
    platform::WindowKit::SetResourcePath(folder);
    // Without a skin in memory, the resource folder set above remains the only source.
    if (skin) platform::WindowKit::SetResourceZip(skin, size, "membuffer");
  };
  hooks.show_message_box = [](const std::string& box_card, const std::string& source_card,
                              const std::wstring& title, const std::wstring& content,
                              const std::wstring& confirm, const std::wstring& cancel) {
    // No parent and an empty group: the box stands alone and its feedback link has no number. The
    // result is one of TinyMessageBox's close codes.
    return TinyMessageBox::Show(0, box_card, source_card, title, content, XJGroupCfg{}, confirm,
                                cancel);
  };
  hooks.show_window_of_class = &platform::ShowWindowOfClass;
  return hooks;
}

}  // namespace ui
