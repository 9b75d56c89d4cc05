#include "installer/install.h"

namespace installer {

Install::Install(std::weak_ptr<IInstallNotify> notify) : notify_(std::move(notify)) {}

void Install::Run() {
  Announce({kStatusStarted});
  bool stopped = false;
  {
    std::unique_lock lock(control_mutex_);
    control_condition_.wait(lock, [this] { return control_state_ != kPaused; });
    stopped = control_state_ == kStopped;
  }
  Announce({stopped ? kStatusRemoved : kStatusFinished});
}

void Install::Stop() {
  {
    std::lock_guard lock(control_mutex_);
    control_state_ = kStopped;
  }
  control_condition_.notify_all();
}

void Install::Pause() {
  std::lock_guard lock(control_mutex_);
  if (control_state_ == kRunning) control_state_ = kPaused;
}

void Install::Resume() {
  {
    std::lock_guard lock(control_mutex_);
    if (control_state_ == kPaused) control_state_ = kRunning;
  }
  control_condition_.notify_all();
}

void Install::Announce(const InstallStatus& status) {
  if (auto notify = notify_.lock()) notify->OnInstallStatus(status);
  if (!IsFinalInstallStatus(status.code)) return;
  {
    std::lock_guard lock(final_mutex_);
    final_status_ = status.code;
  }
  final_condition_.notify_all();
}

}  // namespace installer
