#include "segdl/disk_writer.h"

#include <algorithm>

namespace segdl {
namespace {

constexpr int64_t kWriteBackStride = 32 * 1024 * 1024;

}  // namespace

DiskWriter::DiskWriter(TargetFile* file) : file_(file), thread_([this] { run(); }) {}

DiskWriter::~DiskWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void DiskWriter::submit(Job job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void DiskWriter::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return quit_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    const int64_t written = file_->write(job.position, job.data, job.length);
    unsynced_ += std::max<int64_t>(written, 0);
    if (unsynced_ >= kWriteBackStride) {
      // One request for all that the file holds unwritten: the system writes it out while the
      // download goes on, and the sync before the move finds little left.
      file_->startWriteBack(0, 0);
      unsynced_ = 0;
    }
    job.done(written);
  }
}

}  // namespace segdl
