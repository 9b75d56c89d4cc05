/*
 * Starts from the built-in waits and replaces each one for which the machine's facts hold a usable
 * number.
 */
#include "installer/install_timing.h"

#include <nlohmann/json.hpp>

#include "platform/machine.h"

namespace installer {

namespace {

// Takes the number in the field's own unit: 5 means 5 ms for a pause but 5 s for setup_timeout.
// Values such as -5, 2.5 or "50" keep the default; 0 is accepted.
template <typename Duration>
void ReadDuration(const nlohmann::json& j, const char* key, Duration& field) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return;
  const uint64_t value = it->template get<uint64_t>();
  if (value <= 1'000'000'000) field = Duration(value);
}

// Unlike a duration, a count of 0 is refused, and the upper limit keeps the cast to int in range.
void ReadCount(const nlohmann::json& j, const char* key, int& field) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return;
  const uint64_t value = it->get<uint64_t>();
  if (value >= 1 && value <= 1'000'000) field = static_cast<int>(value);
}

}  // namespace

InstallTiming CurrentInstallTiming() {
  InstallTiming timing;
  const auto facts = platform::Machine();
  auto it = facts->raw().find("install_timing");
  if (it == facts->raw().end() || !it->is_object()) return timing;
  // Refers into the data behind facts, which must stay alive until the last read.
  const nlohmann::json& j = *it;
  ReadDuration(j, "transfer_retry_pause_ms", timing.transfer_retry_pause);
  ReadDuration(j, "client_update_retry_pause_ms", timing.client_update_retry_pause);
  ReadCount(j, "stall_samples", timing.stall_samples);
  ReadDuration(j, "stall_pause_ms", timing.stall_pause);
  ReadCount(j, "file_wait_checks", timing.file_wait_checks);
  ReadDuration(j, "file_wait_interval_ms", timing.file_wait_interval);
  ReadDuration(j, "setup_timeout_s", timing.setup_timeout);
  return timing;
}

}  // namespace installer
