// The installer's events of the install task, the self-update and the store launch. Each function
// builds the event's parameters, adds the common keys (AddCommonReportParams) and hands the event
// to Reporter. Every value is taken from the report context (report_context.h) at the time of
// the call.
//
// Thread-safe; each function runs on the caller's thread and never waits for delivery.
#pragma once

#include <string>

#include "base/report_sink.h"

namespace report {

// Sets the ten common keys, each replacing a key of that name: appid, apptype, channel_id,
// build_id, installer_version, from_source, new_install, exp_id, sdk_product, engine_type.
void AddCommonReportParams(base::ReportParams& params);

// "qv_error" with page_id, card_id "installing_card", current_component, error_code,
// detail_code_0..3, error_message, error_message_1, error_message_2 and duration_time (ms).
void ReportInstallError(base::ReportParams& params);

// "installer_download_complete" / "installer_install_complete" with error_code and result "0".
void ReportDownloadComplete();
void ReportInstallComplete();
// The stage event of the last status before a failure ("installer_download_complete" for 2, 3
// and 4, else "installer_install_complete"), with result "-1"; after a stop, result "-2".
void ReportInstallFailed(int last_status);
void ReportInstallRemoved(int last_status);

// "installer_update" with update_step and result "1" or "0".
void ReportSelfUpdate(int step, bool result);
// "installer_launch_store" with result "1" or "0" and protocol (the store URL used).
void ReportLaunchStore(bool result, const std::string& protocol);

}  // namespace report
