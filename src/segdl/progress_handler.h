// ProgressHandler: calls progress_callback every 500 ms, on its own task, with the file size
// (-1 when unknown) and the bytes downloaded so far (on disk or in slice caches).
//
// Made and destroyed on the download task; the destructor waits for the reporting task, which
// ends when internal_stop_event or user_stop_event is set.
#pragma once

#include <future>
#include <memory>

#include "segdl/options.h"
#include "segdl/slice_manager.h"

namespace segdl {

class ProgressHandler {
 public:
  ProgressHandler(const Options* options, std::shared_ptr<SliceManager> slice_manager);
  virtual ~ProgressHandler();
  ProgressHandler(const ProgressHandler&) = delete;
  ProgressHandler& operator=(const ProgressHandler&) = delete;

 private:
  void run();

  std::future<void> future_;
  const Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace segdl
