/*
 * Runs an install without windows by holding Exec on a condition variable until a final status
 * calls SignalFinished. OnInstallStatus passes each status straight to HandleInstallStatus on the
 * thread that sends it, with no queue between. Exec calls Exit only after the wait has ended and
 * released mutex_.
 */
#include "installer/install_silent.h"

#include "installer/after_install.h"
#include "installer/global_config.h"
#include "report/report_events.h"
#include "report/reporter.h"

namespace installer {

namespace {

void ReportCommonAction(const char* state) {
  base::ReportParams params{{"state", state}};
  report::AddCommonReportParams(params);
  report::Reporter::Instance().Report("common_action", params);
}

}  // namespace

void InstallSilent::OnInstallStatus(const InstallStatus& status) { HandleInstallStatus(status); }

void InstallSilent::OnAppProgress(const InstallerAppInstallState& state) {
  HandleAppProgress(state);
}

void InstallSilent::HandleAppProgress(const InstallerAppInstallState&) {}

void InstallSilent::HandleInstallStatus(const InstallStatus& status) {
  switch (status.code) {
    case kStatusFinished:
      ReportCommonAction("complete");
      if (GlobalConfig::Instance().pullup_type != 0) LaunchAfterInstall();
      SignalFinished();
      break;
    case kStatusError:
    case kStatusRemoved: {
      base::ReportParams params;
      report::ReportInstallError(params);
      SignalFinished();
      break;
    }
    default:
      break;
  }
}

// The flag changes under the lock so that it cannot slip in between Exec's check of the predicate
// and its sleep, which would lose the wake-up.
void InstallSilent::SignalFinished() {
  {
    std::lock_guard lock(mutex_);
    exit_flag_ = true;
  }
  finished_.notify_all();
}

void InstallSilent::Exec() {
  ReportCommonAction("start");
  if (GlobalConfig::Instance().IsClientInstalled()) {
    OnInstallStatus({kStatusFinished});
    return;
  }
  StartTask();
  {
    std::unique_lock lock(mutex_);
    // The predicate also covers a status that came before this wait began.
    finished_.wait(lock, [this] { return exit_flag_.load(); });
  }
  Exit();
  if (GlobalConfig::Instance().install_action != 1) CreateShortcutsAfterInstall();
}

}  // namespace installer
