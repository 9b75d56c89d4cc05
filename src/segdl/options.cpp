/*
 * Gives each newly constructed record its own stop event and combines it with the caller's.
 */
#include "segdl/options.h"

namespace segdl {

Options::Options() : internal_stop_event(std::make_shared<StopEvent>()) {}

bool Options::stopRequested() const {
  return (internal_stop_event && internal_stop_event->isSet()) ||
         (user_stop_event != nullptr && user_stop_event->isSet());
}

}  // namespace segdl
