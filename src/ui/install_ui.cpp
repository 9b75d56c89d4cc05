#include "ui/install_ui.h"

#include "report/report_events.h"

void InstallUI::OnInstallStatus(const InstallStatus& status) { HandleInstallStatus(status); }

void InstallUI::OnAppProgress(const InstallerAppInstallState& state) { HandleAppProgress(state); }

void InstallUI::HandleAppProgress(const InstallerAppInstallState&) {}

void InstallUI::HandleInstallStatus(const InstallStatus& status) {
  if (!IsFinalInstallStatus(status.code)) return;
  if (status.code != kStatusFinished) {
    ReportParams params;
    ReportInstallError(params);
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
