// InstallWrapper: the base of every front end (the silent front end and the windows). It owns the
// Install object and the install task thread, obeys pause, resume and stop requests, and ends the
// task with a bounded wait (Exit).
//
// Exec runs on the main thread. Exit may run on the main thread or on a messaging handler thread,
// and two calls may overlap: only one of them joins or detaches the task thread. Exit must not
// run on the task thread itself.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "installer/install.h"
#include "installer/install_notify.h"

namespace installer {

class InstallWrapper : public IInstallNotify {
 public:
  InstallWrapper() = default;
  // Requires that the task thread is no longer joinable (Exit joins or detaches it). A task that
  // Exit detached keeps its Install alive until it ends.
  ~InstallWrapper() override;

  // Pause (1), resume (0) or stop (2) when the request names the configured app_id and
  // sdk_product (an absent one counts as empty); other codes and other requests are ignored.
  void OnUserInstallCtrl(const InstallCtrl& ctrl) override;

  // Runs the front end until the run is over.
  virtual void Exec() = 0;

  // Sets the exit flag, asks Install to stop and waits up to 3 seconds for a final status. Then
  // joins the task thread ("install_task exit, success"), or detaches it, logs
  // "install_task exit, error_code: {}" and turns an exit code of 0 or 102 into 103 with an error
  // report. Safe to call when no task was started.
  virtual void Exit();

  // Hands the pipeline over; the front end owns it from then on (shared only with its task).
  // Messages from other processes reach this front end from then on.
  void SetInstall(std::unique_ptr<Install> install) {
    install_ = std::move(install);
    AttachFrontEnd(this);
  }
  Install* install() const { return install_.get(); }
  bool exiting() const { return exit_flag_.load(); }

 protected:
  // Starts the thread that runs Install::Run. Raises std::system_error when no thread can be made.
  void StartTask();

  std::atomic<bool> exit_flag_{false};

 private:
  // Shared with the task thread, which may outlive this front end once Exit has detached it.
  std::shared_ptr<Install> install_;
  std::mutex task_mutex_;  // guards task_thread_ against overlapping Exit calls
  std::thread task_thread_;
};

}  // namespace installer
