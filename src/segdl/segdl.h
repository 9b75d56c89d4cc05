// Segdl: the segmented downloader. It fetches one HTTP(S) file in parallel byte-range slices,
// keeps a pre-sized temporary file (target + ".segdl") and a resume index (target +
// ".sdindex") beside the target, checks the size and, when one is known, a digest, moves the
// finished file onto the target and reports progress, speed and a Result. While it works on a
// target it holds a lock file beside it (target + ".sdlock"), so that no other downloader, in
// this process or another, works on the same target at the same time.
//
// One object serves one download at a time and may be reused for later downloads; a new
// start resumes from what an interrupted one left on disk. A download that ends leaves its
// target, or what a later start can resume from, or nothing.
//
// Thread-safety: every method may be called from any thread. The callbacks run on the
// downloader's own tasks (result: the download task, after the last progress and speed call)
// and must not call start or destroy the object. The destructor waits for a running download
// to end; call stop first to make that short.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "segdl/options.h"
#include "segdl/result.h"
#include "segdl/stop_event.h"

namespace segdl {

class Segdl {
 public:
  Segdl();
  ~Segdl();
  Segdl(const Segdl&) = delete;
  Segdl& operator=(const Segdl&) = delete;

  // Starts downloading `url` to the native path `target_file_path`. Any callback may be empty.
  // The future (and the result callback) gives ALREADY_DOWNLOADING while a download runs,
  // INVALID_URL for an empty URL and INVALID_TARGET_FILE_PATH for a path without a valid file
  // name; these leave the running download and the stored options untouched. Otherwise it
  // gives the download's result, ALREADY_DOWNLOADING too when another downloader works on the
  // same target (then nothing is touched). Blanks around the URL are ignored. A start after a
  // stop first waits for the stopped download's task to end.
  std::shared_future<Result> start(const std::string& url, const std::string& target_file_path,
                                   ResultCallback result_callback,
                                   ProgressCallback progress_callback,
                                   SpeedCallback speed_callback);
  // Ends the running download: a transfer within a moment, a digest within one block; the
  // result is then CANCELED and the temporary file and index stay for a later resume. Returns
  // at once. Does nothing without a download.
  void stop();
  // Holds the transfers (connections stay open) once the file information is known; does
  // nothing otherwise.
  void pause();
  // Lets a paused download go on; does nothing when not paused.
  void resume();
  // Slices transferred at once: below 1 gives 1, above 100 is ignored. Ignored while a
  // download runs.
  void setThreadNum(int32_t thread_num);
  // A PEM file of further certificate authorities trusted beside the system's store (empty:
  // the system's store only). Ignored while a download runs.
  void setCaFile(const std::string& ca_file);
  // Lets the caller fill the rest of the option record for the next start. url,
  // target_file_path and the three callbacks of start are overwritten by start. Returns false,
  // changing nothing, while a download runs.
  bool configure(const std::function<void(Options&)>& edit);
  // 0 stopped (also when nothing was started), 1 downloading, 2 paused.
  int32_t downloadState() const;

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace segdl
