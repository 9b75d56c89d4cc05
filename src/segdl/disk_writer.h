// DiskWriter: writes the slices' filled caches to the temporary file on a task of its own, so
// that receiving and writing run side by side on two cores; every few tens of MiB it asks the
// system to start putting the written bytes on disk, so that the sync before the move finds
// little left to do. Jobs are written in the order they came, so each slice's bytes land in
// order.
//
// Threading: submit() is called on the download task; each job's completion runs on the
// writer's task. The destructor writes what is queued and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "segdl/target_file.h"

namespace segdl {

class DiskWriter {
 public:
  struct Job {
    int64_t position;
    const char* data;
    int64_t length;
    // Called on the writer's task with the bytes written (fewer than `length` on failure).
    std::function<void(int64_t written)> done;
  };

  // `file` is borrowed and outlives the writer.
  explicit DiskWriter(TargetFile* file);
  ~DiskWriter();
  DiskWriter(const DiskWriter&) = delete;
  DiskWriter& operator=(const DiskWriter&) = delete;

  // Queues a job; its data must stay valid until `done` has run.
  void submit(Job job);

 private:
  void run();

  TargetFile* const file_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool quit_ = false;
  // Bytes written since the system was last asked to put them on disk.
  int64_t unsynced_ = 0;
  std::thread thread_;
};

}  // namespace segdl
