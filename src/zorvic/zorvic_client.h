// ZorvicClient: the entry to the telemetry client, a class of static members only. The installer
// configures it once at start-up (InitSDK) and hands it every event through Report; it supplies
// the machine id to the whole program (ZorvicDeviceId).
//
// Report hands each event unchanged to the upload scheduler (TransportMgr), which records it as
// one JSON line in <root>/reports.jsonl; the client does not stamp, queue in a database, encrypt
// or send events.
//
// Thread-safe: every member may be called from any thread; InitSDK runs once at start-up before
// reports come from other threads.
#pragma once

#include <string>

#include "base/report_sink.h"
#include "zorvic/zorvic_config.h"

namespace Zorvic {
// Stored with each report; higher values upload first. The installer always passes 0.
using RequestPriority = int;
}  // namespace Zorvic

class ZorvicClient {
 public:
  ZorvicClient() = delete;

  // Copies the configuration and starts the upload scheduler; a second call only copies the
  // configuration.
  static void InitSDK(const ZorvicConfig& config);
  // Stops the upload scheduler (waits up to stop_timeout_ms for queued reports).
  static void UninitSDK();
  // Queues one event; never waits for delivery and reports no failure. Events queued before
  // InitSDK wait until it starts the scheduler; events after the scheduler stopped are dropped.
  static void Report(const std::string& code, const base::ReportParams& params,
                     Zorvic::RequestPriority priority);
  // The machine id: 32 lower-case hexadecimal characters, computed once per process on first use
  // and the same across runs on the same machine. Never fails.
  static const std::string& ZorvicDeviceId();
  // The configuration in force (the defaults before InitSDK).
  static ZorvicConfig config();
};
