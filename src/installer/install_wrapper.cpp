/*
 * Controls the install task from outside its thread. Pause and resume go straight to Install,
 * while a stop goes through Exit, which takes the thread handle out under task_mutex_ and then
 * waits without holding that lock.
 */
#include "installer/install_wrapper.h"

#include <chrono>

#include "base/logger.h"
#include "installer/global_config.h"
#include "installer/install_exit_code.h"
#include "report/report_events.h"

namespace installer {

namespace {

constexpr auto kExitWait = std::chrono::seconds(3);

}  // namespace

// Detaches first, while install_ still exists for a handler that is in the middle of a call.
InstallWrapper::~InstallWrapper() { DetachFrontEnd(this); }

void InstallWrapper::OnUserInstallCtrl(const InstallCtrl& ctrl) {
  if (!install_) return;
  const GlobalConfig& config = GlobalConfig::Instance();
  if (ctrl.app_id.value_or("") != config.app_id || ctrl.source.value_or("") != config.sdk_product) {
    return;
  }
  switch (ctrl.code) {
    case kCtrlResume:
      install_->Resume();
      TLOG("[user-ctrl] resume");
      break;
    case kCtrlPause:
      install_->Pause();
      TLOG("[user-ctrl] pause");
      break;
    case kCtrlStop:
      Exit();
      TLOG("[user-ctrl] stop");
      break;
    default:
      break;
  }
}

void InstallWrapper::StartTask() {
  std::lock_guard lock(task_mutex_);
  // Captures a copy of the shared pointer and not this, so the task does not depend on the front
  // end's lifetime.
  task_thread_ = std::thread([install = install_] { install->Run(); });
}

void InstallWrapper::Exit() {
  exit_flag_ = true;
  if (install_) install_->Stop();

  std::thread task;
  {
    std::lock_guard lock(task_mutex_);
    if (!task_thread_.joinable()) return;
    // Leaves task_thread_ empty, so an overlapping Exit returns at the check above.
    task = std::move(task_thread_);
  }

  bool finished = false;
  {
    std::unique_lock lock(install_->final_mutex());
    // A task that has already finished passes at once, without the wait.
    finished = install_->final_condition().wait_for(
        lock, kExitWait, [this] { return install_->IsInstallFinished(); });
  }
  if (finished) {
    TLOG("install_task exit, success");
    task.join();
    return;
  }
  GlobalConfig& config = GlobalConfig::Instance();
  const int32_t code = config.exit_code;
  TLOG("install_task exit, error_code: {}", code);
  // An exit code that already names another failure is kept and not reported again here.
  if (code == kExitSuccess || code == kExitDownloadStopped) {
    config.exit_code = kExitTaskTimeout;
    base::ReportParams params;
    report::ReportInstallError(params);
  }
  task.detach();
}

}  // namespace installer
