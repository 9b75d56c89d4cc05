// The start-up of the installer's reports: InitParams configures and starts the telemetry
// client, hands it the common parameters (computed once here and sent with every report) and the
// per-report getters (param_getters.h), and starts one background thread that, half a second
// later, probes the hypervisor and hardware virtualisation, caches the results as the HKLM values
// HyperVState and VtState that the store client reads too, and starts the OpenGL probe.
//
// InitParams runs once, on the main thread, before any other thread reports; the other functions
// are its steps, public for tests.
#pragma once

#include <string>

#include "base/report_sink.h"
#include "report/param_getters.h"
#include "zorvic/zorvic_config.h"

namespace param {

// The installer's application key.
inline constexpr const char* kAppKey = "4PXE8HRT271CQJD5";

// Steps, in order: the configuration, the common parameters, the getters, the report facade,
// ZorvicClient::InitSDK, the common parameters and getters handed to the client, then (once per
// process) the probe thread. Later calls run the same steps again but start no second thread.
void InitParams();

// app_key, enable_debug (HKLM DEV_enable_zorvic_debug == 1) and db_path (the db folder of the
// roaming product data, created when missing); the other fields keep their values.
void InitZorvicConfig(Zorvic::ZorvicConfig& config);

// The eighteen common parameters: architecture, biz_id, cpu_core_number, logic_cpu_core_number,
// windows_manufacturer, guid, locale, system_type, system_version, physical_memory, session_id,
// install_source, cpu_vendor, cpu_model, laptop, ac_status, power_strategy, opengl_demo_enable.
// Setting guid also stores it as svid under the product's Env key in HKLM and HKCU. Each value
// is cut to the common-parameter caps.
void InitCommonParams(base::ReportParams& params);

// The probe thread's body: ProbeVirtualizationAndGraphics.
void EnvProbeThreadProc();

// Half a second after the call: the device-identity id; unless on Windows 7 the hypervisor
// state (HyperVState when known) and the VT state (VtState, unless the processor is neither
// Intel nor AMD); then the OpenGL probe.
void ProbeVirtualizationAndGraphics();

}  // namespace param
