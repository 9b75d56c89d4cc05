// Install: the install pipeline, one object per process, owned by its front end. Run (on the
// install task thread) announces the start, runs the download stage (component list, archives
// already present, downloads with retry and stall recovery, MD5 checks) and the install stage
// (registry, the archive codec, extraction, setup programs, uninstall entry, URL protocol) as
// the configured install-action asks, and announces the end. Every state change reaches the front
// end (IInstallNotify, through a weak reference), the product's other processes (install-state
// notices) and telemetry (stage events).
//
// Threads: Run and both stages run on the task thread. Stop, Pause and Resume may be called from
// any thread at any time, also before Run and after it ended; they take the control lock only
// for the control state and then call the downloader's own thread-safe operations. Progress
// arrives on the downloader's tasks. The control lock and the final-status lock are never held
// together, nor across a call into another part of the program.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "installer/data/client_update_info.h"
#include "installer/install_notify.h"
#include "installer/oem_table.h"
#include "installer/registry_undo.h"
#include "segdl/result.h"

namespace segdl {
class Segdl;
}

namespace installer {

enum InstallControlState : int32_t {
  kControlRunning = 0,
  kControlPaused = 1,
  kControlStopped = 2,
};

// The pipeline's interface and the state its front ends and the stall rule read.
class InstallImpl {
 public:
  explicit InstallImpl(std::weak_ptr<IInstallNotify> notify);
  virtual ~InstallImpl();
  InstallImpl(const InstallImpl&) = delete;
  InstallImpl& operator=(const InstallImpl&) = delete;

  // Runs the stages to a final status (8, 100 or 101); 0, or the exit code of the failing stage.
  virtual int Run() = 0;
  // Stops a transfer in progress (or the next one) and wakes a paused run; waits until the
  // running transfer has ended. No effect on the install stage.
  virtual void Stop() = 0;
  // Holds the running transfer, or the next one until Resume or Stop.
  virtual void Pause() = 0;
  // Lets the run go on; after a Stop it lets later components download again.
  virtual void Resume() = 0;

  // True once status 8, 100 or 101 is set; the caller holds final_mutex().
  bool IsInstallFinished() const;
  // The number of components in this run's list. The task thread fills the list once, before
  // the install stage begins, so read it only after status 5.
  size_t ComponentCount() const { return components_.size(); }
  std::mutex& final_mutex() { return final_mutex_; }
  std::condition_variable& final_condition() { return final_condition_; }

  // The last status of the pipeline (InstallStatusCode).
  int32_t status() const { return status_.load(); }
  int32_t control_state();

 protected:
  std::atomic<int32_t> status_{0};
  // Written only under control_mutex_; signalled by Stop and Resume.
  int32_t control_state_ = kControlRunning;
  std::mutex control_mutex_;
  std::condition_variable control_condition_;
  // Guard the final statuses 8, 100 and 101.
  std::mutex final_mutex_;
  std::condition_variable final_condition_;
  // The component list of this run, filled once on the task thread.
  std::vector<data::Component> components_;
  std::weak_ptr<IInstallNotify> notify_;
  // install-resources\7za.dll in the product's temporary folder.
  std::wstring unzip_tool_path_;
};

class Install : public InstallImpl {
 public:
  explicit Install(std::weak_ptr<IInstallNotify> notify);
  ~Install() override;

  int Run() override;
  void Stop() override;
  void Pause() override;
  void Resume() override;

 private:
  // How one component's transfer attempts ended.
  struct TransferOutcome {
    segdl::Result result = segdl::Result::UNKNOWN_ERROR;
    // The last attempt was ended by the stall rule's restart, not by a stop request.
    bool restarted = false;
  };
  struct TransferState;

  // Download stage (task thread).
  int DownloadStage();
  bool RequestCompInfo();
  std::optional<data::ClientUpdateInfo> FetchClientUpdateInfo();
  bool CheckComponentCache();
  bool Download();
  bool DoDownload(const std::wstring& archive, const data::Component& component);
  TransferOutcome DownloadWithRetry(const std::wstring& archive, const data::Component& component);
  // Speed and progress of the running transfer (downloader's tasks).
  bool SpeedBasedRetryStrategy(int64_t speed, TransferState& state);
  void OnTransferProgress(int64_t total, int64_t downloaded, const data::Component& component,
                          const TransferState& state);
  void OnDownloadProgress(double percent, uint64_t size, int type);

  // Install stage (task thread).
  int InstallStage();
  bool SetPreRegistry();
  bool SetPostRegistry();
  bool ReleaseUnzipTool();
  bool InstallComps();
  // Whether the component's archive has its MD5 (the digest found goes to `md5`); when not,
  // records the failure (exit code 7) without logging it.
  bool CheckArchiveMd5(const data::Component& component, std::string* md5);
  bool UnzipComponent(const data::Component& component, const std::wstring& folder);
  bool WaitForComponentFiles(const data::Component& component, const std::wstring& folder);
  bool ExecuteSetup(const std::wstring& folder);
  void WriteUninstallEntry();
  void WriteAutoStartSwitches();

  // Shared by both stages.
  int BadExit(const std::string& text);
  bool WaitForFileLanded(const std::vector<std::wstring>& paths);
  std::wstring ArchivePath(const data::Component& component) const;

  // Notifiers: status, install-state notice, event, front end.
  void NotifyStart();
  void NotifyDownloadStart();
  void NotifyDownloadComplete();
  void NotifyFinish();
  void NotifyInstallError();
  void NotifyRemoved();
  void NotifyBeginInstall();
  void NotifyInstalling(size_t index, int type);
  void NotifyInstalled();
  void SendNotice(const std::string& status, float percent = 0, const std::string& completed = "",
                  const std::string& total = "");
  void TellFrontEnd(const InstallStatus& status);
  void SetFinalStatus(int32_t code);

  // The downloader, made by the first Download and read by Stop, Pause and Resume.
  std::shared_ptr<segdl::Segdl> downloader();

  uint64_t total_size_ = 0;
  std::atomic<uint64_t> done_size_{0};
  bool list_from_oem_cache_ = false;
  std::atomic<bool> pause_notice_pending_{false};
  oem::OemTable oem_table_;
  // Archives whose MD5 the cache check found right in this run.
  std::set<std::string> verified_archives_;
  // What the install stage wrote to the registry, taken back by a failed run.
  RegistryUndo registry_undo_;

  std::mutex downloader_mutex_;
  std::shared_ptr<segdl::Segdl> downloader_;
  std::shared_future<segdl::Result> transfer_;
};

}  // namespace installer
