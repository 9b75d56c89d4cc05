// InstallSilent: the front end without windows (install mode 2). Exec reports the start, runs the
// install task and waits until a final status arrives, then ends the task. Statuses are handled on
// the task thread; the store's app progress is ignored.
//
// Exec runs on the main thread; the status handlers on the task thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "installer/install_wrapper.h"

namespace installer {

class InstallSilent : public InstallWrapper {
 public:
  InstallSilent() = default;

  void OnInstallStatus(const InstallStatus& status) override;
  void OnAppProgress(const InstallerAppInstallState& state) override;
  // 8: reports "common_action" "complete" and opens the store unless pullup_type is 0; 100 or
  // 101: the error report. Both wake Exec.
  void HandleInstallStatus(const InstallStatus& status) override;
  void HandleAppProgress(const InstallerAppInstallState& state) override;

  // Reports "common_action" "start". An installed client finishes at once (status 8, no task);
  // otherwise the task runs until a final status, Exit ends it, and the store's shortcuts are
  // made unless the run only downloads.
  void Exec() override;

  // Sets the exit flag under the wait's lock and wakes Exec.
  void SignalFinished();

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
};

}  // namespace installer
