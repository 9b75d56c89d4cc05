#include "ui/install_ui.h"

#include "report/report_events.h"

namespace ui {

void InstallUI::OnInstallStatus(const installer::InstallStatus& status) {
  HandleInstallStatus(status);
}

void InstallUI::OnAppProgress(const installer::InstallerAppInstallState& state) {
  HandleAppProgress(state);
}

void InstallUI::HandleAppProgress(const installer::InstallerAppInstallState&) {}

void InstallUI::HandleInstallStatus(const installer::InstallStatus& status) {
  if (!installer::IsFinalInstallStatus(status.code)) return;
  if (status.code != installer::kStatusFinished) {
    base::ReportParams params;
    report::ReportInstallError(params);
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  final_status_.notify_all();
}

void InstallUI::Exec() {
  StartTask();
  {
    std::unique_lock lock(mutex_);
    final_status_.wait(lock, [this] { return finished_; });
  }
  Exit();
}

}  // namespace ui
