// EntryHandler: drives one download from start to result on its own task: file information,
// resume index or new slices, the transfer loop over one libcurl multi handle, and finishing.
// The facade makes one per successful start.
//
// Threading: the task owns every libcurl handle. stop, pause, resume and downloadState may be
// called from any thread; they touch only atomics, a lock of their own, the stop event and a
// wake-up descriptor, never a libcurl handle. The destructor waits for the task.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "segdl/curl_util.h"
#include "segdl/file_info.h"
#include "segdl/options.h"
#include "segdl/progress_handler.h"
#include "segdl/result.h"
#include "segdl/slice_manager.h"
#include "segdl/speed_handler.h"

namespace segdl {

enum DownloadState : int32_t { kStateStopped = 0, kStateDownloading = 1, kStatePaused = 2 };

class EntryHandler {
 public:
  EntryHandler();
  virtual ~EntryHandler();
  EntryHandler(const EntryHandler&) = delete;
  EntryHandler& operator=(const EntryHandler&) = delete;

  // Takes its own copy of `options`, clears the stop event and flags, and runs the download on
  // a new task. Call once.
  std::shared_future<Result> start(Options options);
  // Asks the task to end; returns at once.
  void stop();
  // Holds the transfers once the file information is known; false otherwise.
  bool pause();
  // Lets paused transfers go on; false when not paused.
  bool resume();
  int32_t downloadState() const { return download_state_.load(); }
  // Blocks until the task has ended; returns at once when it was never started.
  void wait() const;

 private:
  Result runTask();
  Result process();
  // The steps of process before the transfers.
  Result fetchFileInfoWithRetries(FileInfo* info);
  // Takes the target for this downloader: ALREADY_DOWNLOADING while another one (in this
  // process or another) works on it, CREATE_TARGET_FILE_FAILED when its folder is unusable.
  Result lockTarget();
  Result finishEmptyFile(const FileInfo& info);
  // The transfers from the first start to the last end, in named steps.
  Result transferLoop();
  Result startFirstSlices();
  void startReporters();
  void runTransfers();
  void waitWhilePaused();
  void flushIndexWhenDue();
  // Waits up to `wait_ms` for a socket or a wake-up, then lets libcurl move the transfers on.
  // False when libcurl fails, which ends the transfers.
  bool driveTransfers(int wait_ms);
  // How long the next wait may last: the select time-out, or less when a transfer held by the
  // speed limit may go on sooner.
  int waitTime();
  // Lets transfers held by the speed limit go on as far as the limit allows.
  void releaseHeldSlices();
  // Starts chosen slices while fewer than thread_num transfer; true when one was chosen.
  bool startMoreSlices();
  Result endTransfers();
  void releaseMulti();
  bool fetchFileInfo(const std::string& url, FileInfo* info);
  void updateSliceStatus();
  std::shared_ptr<Slice> chooseSlice();
  // The first idle slice in list order, or null.
  std::shared_ptr<Slice> nextIdleSlice();
  std::shared_ptr<SliceManager> makeSliceManager(const Options* options,
                                                 const std::string& redirect_url);
  bool stopRequested() const;

  std::shared_future<Result> future_;
  Options options_;
  std::shared_ptr<SliceManager> slice_manager_;
  std::unique_ptr<ProgressHandler> progress_handler_;
  std::unique_ptr<SpeedHandler> speed_handler_;
  std::unique_ptr<TargetLock> target_lock_;
  CURLM* multi_ = nullptr;
  size_t idle_cursor_ = 0;
  size_t held_cursor_ = 0;
  int running_ = 0;
  int wait_ms_ = 100;
  std::chrono::steady_clock::time_point last_index_flush_;
  std::shared_ptr<ScopedCurl> file_info_curl_;
  std::atomic<bool> stop_flag_{false};
  std::atomic<bool> pause_flag_{false};
  // Serialises pause and resume; never held by the task.
  std::mutex pause_mutex_;
  std::atomic<bool> has_slice_manager_{false};
  std::atomic<int32_t> download_state_{kStateStopped};
  WakeEvent waker_;
  std::shared_ptr<const std::string> ca_bundle_;
};

}  // namespace segdl
