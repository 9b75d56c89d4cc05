// KitDriver: drives skinned windows without a person, for tests. While a driver exists, every
// modal loop that has nothing to do runs the driver's next step (on the UI thread, inside the
// loop, so a step that opens a box is answered by the steps after it), timers follow a virtual
// clock that only the steps advance, and windows stay off-screen unless the driver was made
// for a display. A loop that has nothing to do, no step left and no message posted within the
// grace time ends with kLoopStalled and records a failure instead of hanging.
//
// Clicks go through a hit test at the centre of the named control, so a hidden or covered
// control really cannot be clicked.
//
// Create and destroy it on the UI thread, outside every modal loop; steps run on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/window_kit.h"

namespace platform {

// What a modal loop returns when its driver had nothing more for it.
inline constexpr int kLoopStalled = -1;

class KitDriver {
 public:
  using Step = std::function<void(KitDriver&)>;

  // `use_display`: put windows on the X server as usual (when there is one).
  explicit KitDriver(bool use_display = false);
  ~KitDriver();
  KitDriver(const KitDriver&) = delete;
  KitDriver& operator=(const KitDriver&) = delete;

  // Queues a step.
  KitDriver& Then(Step step);
  // How long an idle loop without steps waits for a posted message before it stalls.
  void set_stall_grace(std::chrono::milliseconds grace) { stall_grace_ = grace; }

  // Inside a step: the window of the innermost running modal loop (null outside any loop).
  WindowImplBase* TopWindow() const;

  enum class ClickResult { kClicked, kNoSuchControl, kHidden, kCovered, kDisabled, kNoWindow };
  // Clicks at the centre of the named control of the top window.
  ClickResult Click(const std::string& name);

  // Inside a step: runs the kit (posted messages, screen events; timers only as the virtual
  // clock allows) until `condition` holds; false, with a failure recorded, when it still does not
  // after `timeout` of real time.
  bool WaitFor(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Moves the virtual clock on, firing every timer that falls due on the way, in order.
  void AdvanceClock(std::chrono::milliseconds by);
  uint64_t now_ms() const { return now_ms_; }

  // Stalls and other faults seen so far, one text each.
  const std::vector<std::string>& failures() const { return failures_; }

 private:
  friend class KitLoop;

  bool use_display_;
  std::chrono::milliseconds stall_grace_{2000};
  std::deque<Step> steps_;
  uint64_t now_ms_ = 0;
  std::vector<std::string> failures_;
};

const char* ToString(KitDriver::ClickResult result);

}  // namespace platform
