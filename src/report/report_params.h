// Start-up of the report parameters and the telemetry client.
//
// Called once on the main thread during start-up.
#pragma once

namespace param {

// Configures and starts the telemetry client and makes the report facade the foundation's report
// sink. The common report parameters and the per-report getters are not set here: each event is
// recorded with the parameters its sender built.
void InitParams();

}  // namespace param
