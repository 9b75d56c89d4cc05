// ZorvicClient: the entry to the telemetry client, a class of static members only, exported by
// the executable under its members' own names. The installer configures it once at start-up
// (InitSDK, set_common_params, set_common_param_getters) and hands it every event through
// Report, which stamps the event with the common parameters, the generated parameters and the
// getters' values, builds its encrypted request and hands it to the upload scheduler; Report
// never waits for the network or the store. ZorvicDeviceId gives the machine id.
//
// Parameters of one report, lowest precedence first: the event's own, the common parameters,
// the generated ones (event_time, event_code, seq, log_version, log_id, report_count, platform,
// A3, A34, A99, A100, A50, A67, A88), the getters'. A getter that throws costs its own key only.
//
// Thread-safe: Report, PrepareParams and ZorvicDeviceId may be called from any thread. The
// configuration, the common parameters and the getters are meant to be set at start-up, before
// reports come; setting them later is safe, and reports already running keep what they read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "zorvic/zorvic_config.h"

namespace Zorvic {

using Params = std::map<std::string, std::string>;
using ParamGetter = std::function<std::string()>;
using ParamGetterMap = std::map<std::string, ParamGetter>;

// The version every report names as log_version.
inline constexpr const char* kLogVersion = "1.1.2.3";

}  // namespace Zorvic

class __attribute__((visibility("default"))) ZorvicClient {
 public:
  ZorvicClient() = delete;

  // Takes the configuration (in debug mode with the debug key, else the client's log is switched
  // off for good), fixes the counter files' paths, starts the upload scheduler (once), logs one
  // line.
  static void InitSDK(const Zorvic::ZorvicConfig& config);
  // Stops the upload scheduler: waits up to stop_timeout_ms for queued reports.
  static void UninitSDK();
  // Stamps, builds and queues one event. An event whose request cannot be built (an empty event
  // code) is dropped with an Error line in the client's log.
  static void Report(const std::string& event_code, const Zorvic::Params& params,
                     Zorvic::RequestPriority priority = Zorvic::kPriorityNormal);

  // The active configuration (the defaults before InitSDK).
  static const Zorvic::ZorvicConfig& config();
  // The common parameters, sent with every report.
  static const Zorvic::Params& common_params();
  // Merges into the common parameters (values made valid UTF-8) and adds "A3", the machine id,
  // when absent.
  static void set_common_params(const Zorvic::Params& params);
  // Replaces the getters, called for every report on the reporting thread.
  static void set_common_param_getters(const Zorvic::ParamGetterMap& getters);
  static const Zorvic::ParamGetterMap& common_param_getters();
  // The machine id: 32 lower-case hexadecimal characters, computed once per process.
  static const std::string& ZorvicDeviceId();

 protected:
  // The full parameter set of one report made at `time_ms` (milliseconds since 1970 UTC).
  static Zorvic::Params PrepareParams(const std::string& event_code, const Zorvic::Params& params,
                                      int64_t time_ms);
};
