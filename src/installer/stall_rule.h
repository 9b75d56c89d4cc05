// StallRule: the counting half of the downloader's stall recovery. It watches the speed samples
// of the running transfer (bytes of the last second, one sample a second) and says when a
// transfer has stalled: after `stall_samples` zero samples in a row (32 by default, about half a
// minute without data; a zero right after a non-zero sample only arms the count). The first three
// stalls are answered by pausing and resuming the transfer, the fourth by restarting it, and the
// count of stalls starts again. Every fifth zero sample raises the progress bonus that keeps the
// shown progress moving. The counters live as long as the process, across components and
// attempts.
//
// While the user holds the install paused every sample is zero; those samples are not counted,
// so a user's pause is never ended or restarted by the rule.
//
// Thread-safe: one rule serves the process; only one transfer runs at a time.
#pragma once

#include <cstdint>
#include <mutex>

namespace installer {

class StallRule {
 public:
  enum class Action { kNone, kPauseAndResume, kRestart };
  struct Step {
    Action action = Action::kNone;
    bool raise_bonus = false;  // add one point to the progress bonus
    int stall_count = 0;       // the stalls handled so far, 1 to 3 with kPauseAndResume
  };

  // The rule of this process.
  static StallRule& ProcessWide();

  // Takes one sample; `user_paused` when the install is held paused on request.
  Step OnSample(int64_t speed, bool user_paused, int stall_samples);

 private:
  std::mutex mutex_;
  int64_t last_speed_ = 0;
  int32_t zero_count_ = 0;
  int32_t stall_count_ = 0;
};

}  // namespace installer
