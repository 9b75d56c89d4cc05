#include "installer/stall_rule.h"

namespace installer {

namespace {

constexpr int32_t kBonusEvery = 5;
constexpr int32_t kRestartAfterStalls = 3;

}  // namespace

StallRule& StallRule::ProcessWide() {
  static StallRule rule;
  return rule;
}

StallRule::Step StallRule::OnSample(int64_t speed, bool user_paused, int stall_samples) {
  std::lock_guard lock(mutex_);
  Step step;
  if (user_paused) {
    zero_count_ = 0;
    last_speed_ = 0;
    return step;
  }
  if (speed != 0 || last_speed_ != 0) {
    zero_count_ = 0;
    last_speed_ = speed;
    return step;
  }
  ++zero_count_;
  step.raise_bonus = zero_count_ % kBonusEvery == 0;
  // The arming zero is the first of the stall's samples, so the count ends one short of them.
  if (zero_count_ < stall_samples - 1 || zero_count_ < 1) return step;
  ++stall_count_;
  if (stall_count_ > kRestartAfterStalls) {
    step.action = Action::kRestart;
    stall_count_ = 0;
  } else {
    step.action = Action::kPauseAndResume;
    step.stall_count = stall_count_;
  }
  zero_count_ = 0;
  last_speed_ = 0;
  return step;
}

}  // namespace installer
