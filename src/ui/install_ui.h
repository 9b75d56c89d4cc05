// InstallUI: the base of both installer windows, a window and an InstallWrapper at once.
//
// The windows are headless, as there is no window kit to draw them: Exec starts the install task
// at once, handles its statuses as they come, and returns when the task has reached a final
// status; the error report goes out on status 100 or 101, as the windows send it.
//
// Exec runs on the main thread; the status handlers on the task thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "installer/install_wrapper.h"

namespace ui {

class InstallUI : public installer::InstallWrapper {
 public:
  void OnInstallStatus(const installer::InstallStatus& status) override;
  void OnAppProgress(const installer::InstallerAppInstallState& state) override;
  void HandleInstallStatus(const installer::InstallStatus& status) override;
  void HandleAppProgress(const installer::InstallerAppInstallState& state) override;

  void Exec() override;

  // The class name of the window ("tolvane_install", "tolvane_install_sdk").
  virtual std::wstring GetWindowClassName() const = 0;

 private:
  std::mutex mutex_;
  std::condition_variable final_status_;
  bool finished_ = false;
};

// The main installer window.
class InstallWindow : public InstallUI {
 public:
  std::wstring GetWindowClassName() const override { return L"tolvane_install"; }
};

// The compact window used when another product asks for the runtime to run one app.
class SdkWindow : public InstallUI {
 public:
  std::wstring GetWindowClassName() const override { return L"tolvane_install_sdk"; }
};

}  // namespace ui
