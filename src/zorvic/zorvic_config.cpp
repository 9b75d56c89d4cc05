#include "zorvic/zorvic_config.h"

#include <mutex>
#include <vector>

namespace Zorvic {
namespace {

// Records once published stay alive for the process: a reader may hold a reference to one.
struct Published {
  std::mutex mutex;
  std::vector<std::unique_ptr<const ZorvicConfig>> records;
  std::atomic<const ZorvicConfig*> current{nullptr};
};

Published& State() {
  static Published* state = [] {
    auto* s = new Published;
    s->records.push_back(std::make_unique<const ZorvicConfig>());
    s->current.store(s->records.back().get());
    return s;
  }();
  return *state;
}

}  // namespace

const ZorvicConfig& ActiveConfig() { return *State().current.load(std::memory_order_acquire); }

void SetActiveConfig(const ZorvicConfig& config) {
  Published& state = State();
  std::lock_guard lock(state.mutex);
  state.records.push_back(std::make_unique<const ZorvicConfig>(config));
  state.current.store(state.records.back().get(), std::memory_order_release);
}

}  // namespace Zorvic
