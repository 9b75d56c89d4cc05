/*
 * The constructor starts one async task whose loop sleeps on the internal stop event, so that
 * event both paces the reports and ends them.
 */
#include "segdl/speed_handler.h"

namespace segdl {

namespace {
constexpr int64_t kSpeedIntervalMs = 1000;
}  // namespace

SpeedHandler::SpeedHandler(int64_t start_total, const Options* options,
                           std::shared_ptr<SliceManager> slice_manager)
    : start_total_(start_total),
      last_total_(start_total),
      options_(options),
      slice_manager_(std::move(slice_manager)) {
  if (options_ != nullptr && slice_manager_) {
    future_ = std::async(std::launch::async, [this] { run(); });
  }
}

SpeedHandler::~SpeedHandler() {
  if (future_.valid()) future_.wait();
}

void SpeedHandler::run() {
  last_total_ = start_total_;
  for (;;) {
    // A set event cuts the interval short, while the user event is looked at only after a full
    // one.
    if (options_->internal_stop_event->wait(kSpeedIntervalMs)) return;
    if (options_->user_stop_event != nullptr && options_->user_stop_event->isSet()) return;
    const int64_t total = slice_manager_->totalDownloaded();
    // After 500, a drop to 300 reports nothing and keeps 500; a later 650 reports 150.
    if (total >= last_total_) {
      if (options_->speed_callback) options_->speed_callback(total - last_total_);
      last_total_ = total;
    }
  }
}

}  // namespace segdl
