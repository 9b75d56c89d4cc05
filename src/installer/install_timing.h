// InstallTiming: the waits of the install pipeline. Each default is the pipeline's own figure;
// machine.json may shorten them under "install_timing" (keys as the fields, milliseconds unless
// the name says otherwise), so that tests of stalls, retries and missing files take seconds:
//
//   {"install_timing": {"transfer_retry_pause_ms": 50, "stall_samples": 3}}
//
// Thread-safe: each call reads the machine's facts as they are now.
#pragma once

#include <chrono>

namespace installer {

struct InstallTiming {
  // Between two attempts of one component transfer.
  std::chrono::milliseconds transfer_retry_pause{2000};
  // Between two tries of the client-update request.
  std::chrono::milliseconds client_update_retry_pause{2000};
  // Zero speed samples (one a second) in a row that make a stalled transfer.
  int stall_samples = 32;
  // How long the stall rule holds a stalled transfer paused before it lets it go on.
  std::chrono::milliseconds stall_pause{1000};
  // How often, and how far apart, an expected file is looked for before it counts as missing.
  int file_wait_checks = 5;
  std::chrono::milliseconds file_wait_interval{1000};
  // How long a component's setup program may run before it is ended as failed.
  std::chrono::seconds setup_timeout{1800};
};

// The defaults with the machine's "install_timing" entries applied; entries of the wrong type or
// out of range are ignored.
InstallTiming CurrentInstallTiming();

}  // namespace installer
