// Install: the install pipeline object, owned by its front end and run on the install task
// thread. It reaches the front end only through a weak reference.
//
// The pipeline's stages (component list, downloads, extraction, setup, registry) are not built
// into it: Run announces the start of a run and then its end, with no stage in between.
//
// Run is called on the task thread; Stop, Pause, Resume and the final-status wait from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "installer/install_notify.h"

namespace installer {

class Install {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // Runs the pipeline to a final status (8, 100 or 101).
  void Run();
  // Asks the pipeline to stop; wakes a paused run.
  void Stop();
  void Pause();
  void Resume();

  // Whether a final status has been announced; the caller holds final_mutex().
  bool IsInstallFinished() const { return final_status_ != kStatusNone; }
  std::mutex& final_mutex() { return final_mutex_; }
  std::condition_variable& final_condition() { return final_condition_; }

 private:
  enum ControlState { kRunning = 0, kPaused = 1, kStopped = 2 };

  // Tells the front end; records a final status and wakes its waiters.
  void Announce(const InstallStatus& status);

  std::weak_ptr<IInstallNotify> notify_;

  std::mutex control_mutex_;
  std::condition_variable control_condition_;
  ControlState control_state_ = kRunning;

  std::mutex final_mutex_;
  std::condition_variable final_condition_;
  int32_t final_status_ = kStatusNone;
};

}  // namespace installer
