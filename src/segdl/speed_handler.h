// SpeedHandler: calls speed_callback every 1000 ms, on its own task, with the bytes gained
// since its previous call, that is bytes per second. Bytes resumed from an earlier run are not
// counted; when slice progress is discarded and fetched again, nothing is reported until the
// total has passed its earlier height.
//
// Made and destroyed on the download task; the destructor waits for the reporting task, which
// ends when internal_stop_event or user_stop_event is set.
#pragma once

#include <cstdint>
#include <future>
#include <memory>

#include "segdl/options.h"
#include "segdl/slice_manager.h"

namespace segdl {

class SpeedHandler {
 public:
  // `start_total` is the downloaded total when the transfers begin.
  SpeedHandler(int64_t start_total, const Options* options,
               std::shared_ptr<SliceManager> slice_manager);
  virtual ~SpeedHandler();
  SpeedHandler(const SpeedHandler&) = delete;
  SpeedHandler& operator=(const SpeedHandler&) = delete;

 private:
  void run();

  std::future<void> future_;
  int64_t start_total_;
  int64_t last_total_;
  const Options* options_;
  std::shared_ptr<SliceManager> slice_manager_;
};

}  // namespace segdl
