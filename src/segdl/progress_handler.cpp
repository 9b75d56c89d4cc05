/*
 * Reports progress from an async task that loops until a stop event is set, and which the
 * destructor waits for.
 */
#include "segdl/progress_handler.h"

namespace segdl {

namespace {
constexpr int64_t kProgressIntervalMs = 500;
}  // namespace

ProgressHandler::ProgressHandler(const Options* options,
                                 std::shared_ptr<SliceManager> slice_manager)
    : options_(options), slice_manager_(std::move(slice_manager)) {
  if (options_ != nullptr && slice_manager_) {
    // Launched in the body, once the members that run() reads are initialised.
    future_ = std::async(std::launch::async, [this] { run(); });
  }
}

ProgressHandler::~ProgressHandler() {
  if (future_.valid()) future_.wait();
}

void ProgressHandler::run() {
  for (;;) {
    // This wait is both timer and stop signal: true ends the task, a timeout leads to the next
    // report.
    if (options_->internal_stop_event->wait(kProgressIntervalMs)) return;
    if (options_->user_stop_event != nullptr && options_->user_stop_event->isSet()) return;
    if (options_->progress_callback) {
      const int64_t size = slice_manager_->fileSize();
      options_->progress_callback(size < 0 ? -1 : size, slice_manager_->totalDownloaded());
    }
  }
}

}  // namespace segdl
